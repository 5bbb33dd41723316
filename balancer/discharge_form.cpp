/*
 * Builds the discharge report's form body, the five fields joined as name=value pairs with '&' in
 * the header's order.
 */
#include "balancer/discharge_form.h"

#include <locale>
#include <sstream>

namespace discharge_form {

std::string compose(int32_t play, uint32_t data_id, float his_dcv_volts) {
    std::ostringstream body;
    // The classic locale keeps the voltage's '.' and leaves the data id without digit grouping,
    // whatever the process locale is.
    body.imbue(std::locale::classic());
    body << kPlay << '=' << play << '&' << kDeviceId << '=' << data_id << '&' << kSignalId << '='
         << kGroupVoltageSignalId << '&' << kSignalNames << '=' << kGroupVoltageSignalName << '&'
         << kReferenceVolts << '=' << his_dcv_volts;
    return body.str();
}

}  // namespace discharge_form
