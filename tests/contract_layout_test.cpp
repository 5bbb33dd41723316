// The contract's device classes have exactly the host's declared members, in
// the host's order: a plug-in built against these headers finds every field
// where the real host puts it. The mirrors below declare those members and
// nothing else; a member the stand-in slips in (a seam, a transport) moves
// the size and the fields after it.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/contract/sp_modbus.h"

namespace {

namespace mirror {

struct VDeviceInterface {
    virtual ~VDeviceInterface() = default;
    uint32_t data_id_;
    std::string device_type_;
    bool use_controller_db_;
};

struct KivVDevice : VDeviceInterface {
    boost::posix_time::ptime data_time;
    bool data_ready;
    int16_t round_status;
    bool alarm_flag;
    std::vector<rule_value> batch_rules;
    std::map<std::string, int> threshold_levels;
    std::map<std::string, float> threshold_values;
    std::weak_ptr<KivController> controller_;
};

struct KivSPDevice : KivVDevice {
    int poll_stage;
    uint8_t peer_addr;
    int baud_rate;
};

struct SPModbus : KivSPDevice {
    bexo_modbus_t* modbus_ctx;
    uint16_t reg_buffer[125];
};

}  // namespace mirror

struct Modbus : SPModbus {
    int process_payload(tab_type, unsigned int) override { return 0; }
};

// Where a member sits in its object.
template <class Object, class Member>
std::ptrdiff_t at(const Object& object, const Member& member) {
    return reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&object);
}

TEST(ContractLayout, ClassesHaveOnlyTheHostsMembers) {
    EXPECT_EQ(sizeof(VDeviceInterface), sizeof(mirror::VDeviceInterface));
    EXPECT_EQ(sizeof(KivVDevice), sizeof(mirror::KivVDevice));
    EXPECT_EQ(sizeof(KivSPDevice), sizeof(mirror::KivSPDevice));
    EXPECT_EQ(sizeof(SPModbus), sizeof(mirror::SPModbus));
    EXPECT_EQ(alignof(SPModbus), alignof(mirror::SPModbus));
}

TEST(ContractLayout, MembersSitWhereTheHostHasThem) {
    Modbus real;
    mirror::SPModbus copy{};
#define KIV_AT(member) EXPECT_EQ(at(real, real.member), at(copy, copy.member)) << #member
    KIV_AT(data_time);
    KIV_AT(data_ready);
    KIV_AT(round_status);
    KIV_AT(alarm_flag);
    KIV_AT(batch_rules);
    KIV_AT(threshold_levels);
    KIV_AT(threshold_values);
    KIV_AT(poll_stage);
    KIV_AT(peer_addr);
    KIV_AT(baud_rate);
    KIV_AT(modbus_ctx);
    KIV_AT(reg_buffer);
#undef KIV_AT
}

}  // namespace
