#include "host/contract/kiv_device.h"

#include <curl/curl.h>

#include <mutex>
#include <unordered_map>

#include "host/seams.h"

using boost::posix_time::ptime;

TTime get_ttime(const ptime& t) {
    TTime out{};
    // A special time, such as not-a-date-time, leaves every field zero; otherwise each field is
    // narrowed from Boost's date and time of day.
    if (t.is_special()) return out;
    const auto date = t.date();
    const auto tod = t.time_of_day();
    out.year = static_cast<uint16_t>(date.year());
    out.month = static_cast<uint8_t>(date.month().as_number());
    out.day = static_cast<uint8_t>(date.day());
    out.hour = static_cast<uint8_t>(tod.hours());
    out.minute = static_cast<uint8_t>(tod.minutes());
    out.second = static_cast<uint8_t>(tod.seconds());
    return out;
}

KivController::~KivController() = default;

// ---- VDeviceInterface ----

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

float VDeviceInterface::Get_Value(const std::string&) {
    // The base keeps no values: every name throws std::out_of_range.
    throw std::out_of_range("数据未就绪");
}

int VDeviceInterface::LoadFromCache(const std::string& data) {
    // The text's bytes go to the byte overload, so a device overriding only that overload also
    // handles text input; the size is narrowed to int.
    return LoadFromCache(reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size()));
}

int VDeviceInterface::LoadFromCache(const unsigned char*, int) { return 0; }
uint32_t VDeviceInterface::DataId() const { return data_id_; }
std::string VDeviceInterface::DeviceType() const { return device_type_; }

int VDeviceInterface::DeviceIoControl(int, const unsigned char*, int, unsigned char*, int,
                                      int&) {
    // -1 for every control code, as the base supports none.
    return -1;
}

void VDeviceInterface::RoundDone() {}
bool VDeviceInterface::UseControllerDb() const { return use_controller_db_; }

// ---- KivVDevice ----

namespace {

// Observers live here, keyed by device address, not in the device: the
// device classes carry only the host's declared members. Devices on several
// threads attach, call and go away at once.
struct ObserverRegistry {
    std::mutex mutex;
    std::unordered_map<const KivVDevice*, kiv::HostObserver*> observers;
};

// Never destroyed: a device may outlive static destruction (a runner thread
// still winding down at exit) and still unregister itself.
ObserverRegistry& registry() {
    // A function-local static, so it is initialised once, thread-safely, on first use.
    static ObserverRegistry* const r = new ObserverRegistry;
    return *r;
}

kiv::HostObserver& observer_of(const KivVDevice& device) {
    static kiv::HostObserver quiet;  // stateless: does nothing for everyone
    ObserverRegistry& r = registry();
    kiv::HostObserver* o = nullptr;
    {
        // The lock covers only the lookup and the copy of the pointer.
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.observers.find(&device);
        if (it != r.observers.end()) o = it->second;
    }
    // Called unlocked: an observer may attach or detach devices itself.
    return o ? *o : quiet;
}

}  // namespace

KivVDevice::KivVDevice() = default;

// A later device at this address must not inherit the observer.
KivVDevice::~KivVDevice() {
    ObserverRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.observers.erase(this);
}

void KivVDevice::Reset() {}
int KivVDevice::InitV() { return 0; }

int KivVDevice::Init(std::weak_ptr<KivController> controller, uint32_t data_id,
                     const Json::Value&) {
    // Keeps only the controller reference and the data id; the configuration argument is ignored
    // here and is read by InitSetting overrides.
    controller_ = std::move(controller);
    data_id_ = data_id;
    return 0;
}

int KivVDevice::InitSetting(const Json::Value&) { return 0; }

bool KivVDevice::IsSupportDevice(const std::string& device_type) {
    // Exact, case-sensitive comparison with device_type_.
    return device_type == device_type_;
}

// The base has no children: a null pointer here and an empty list below.
std::shared_ptr<VDeviceInterface> KivVDevice::GetChildVDevice(uint32_t) { return {}; }

std::vector<std::shared_ptr<VDeviceInterface>> KivVDevice::GetAllChildVDevices() { return {}; }

int KivVDevice::SendSP(int data_type, const void* data, int length, bool delayed) {
    // The observer is told, and the device gets 0 whatever the observer does.
    observer_of(*this).send_sp(*this, data_type, data, length, delayed);
    return 0;
}

int KivVDevice::SendDelayData(int, const void*, int) { return 0; }
int KivVDevice::SendDoData(int, int) { return 0; }
int KivVDevice::ReadDi(int) { return 0; }
float KivVDevice::ReadAi(int) { return 0.0f; }
float KivVDevice::Get_SP_Value(const std::string&) { return 0.0f; }

int KivVDevice::CheckThreshold(const std::string& key, const std::string& name,
                               const float& value, int index) {
    observer_of(*this).check_threshold(*this, key, name, value, index);
    return 0;
}

int KivVDevice::CheckThresholdBool(int level, const std::string& id, const std::string& id2,
                                   const std::string& name, const std::string& name2,
                                   bool condition, uint16_t count) {
    observer_of(*this).check_threshold_bool(*this, level, id, id2, name, name2, condition, count);
    return 0;
}

bool KivVDevice::DoBatchCheckThreshold(std::vector<rule_value>& rules) {
    // Unlike the other checks, the observer's answer is returned, so with no observer attached the
    // quiet default makes this false.
    return observer_of(*this).batch_check(*this, rules);
}

int KivVDevice::SaveDeviceHistory(const void* data, int length) {
    observer_of(*this).save_history(*this, data, length);
    return 0;
}

// ---- KivSPDevice ----

KivSPDevice::KivSPDevice() = default;
KivSPDevice::~KivSPDevice() = default;

// Replaces KivVDevice::Reset rather than extending it: only the observer is notified.
void KivSPDevice::Reset() { observer_of(*this).reset(*this); }

int KivSPDevice::RefreshStatus() {
    observer_of(*this).refresh_status(*this);
    return 0;
}

int KivSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool KivSPDevice::IsProcessing() { return false; }
bool KivSPDevice::IsStalled() { return false; }
int KivSPDevice::SendData(const unsigned char*, int) { return 0; }
int KivSPDevice::SendParityData(const unsigned char*, int, EnumParity) { return 0; }

int KivSPDevice::OpenPort() {
    observer_of(*this).open_port(*this);
    return 0;
}

int KivSPDevice::ClosePort() { return 0; }

// ---- seams ----

namespace kiv {

ModbusTransport::~ModbusTransport() = default;

HostObserver::~HostObserver() = default;
void HostObserver::send_sp(KivVDevice&, int, const void*, int, bool) {}
void HostObserver::save_history(KivVDevice&, const void*, int) {}
void HostObserver::check_threshold(KivVDevice&, const std::string&, const std::string&, float,
                                   int) {}
void HostObserver::check_threshold_bool(KivVDevice&, int, const std::string&,
                                        const std::string&, const std::string&,
                                        const std::string&, bool, uint16_t) {}
bool HostObserver::batch_check(KivVDevice&, const std::vector<rule_value>&) { return false; }
void HostObserver::reset(KivVDevice&) {}
void HostObserver::open_port(KivVDevice&) {}
void HostObserver::refresh_status(KivVDevice&) {}

void attach_observer(KivVDevice& device, HostObserver* observer) {
    ObserverRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // nullptr removes the entry; any other pointer adds or replaces the one for this address, so a
    // device has at most one observer.
    if (observer == nullptr) {
        r.observers.erase(&device);
    } else {
        r.observers[&device] = observer;
    }
}

void host_startup() {
    // call_once makes repeated or concurrent calls initialise libcurl only once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace kiv
