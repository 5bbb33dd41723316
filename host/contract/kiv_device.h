#pragma once

// The host framework's device classes, as a plug-in sees them.
//
// Virtual operations are declared in the host's slot order; a plug-in built
// against these headers overrides them by name. Non-virtual members are the
// host services a device calls (threshold checks, publication, history).

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "kiv_api.h"

class KivController;
class VDeviceInterface;

// Broken-down local time as the host hands it out: 7 packed bytes.
#pragma pack(push, 1)
struct KIV_HOST_API TTime {
    uint16_t year;   // full year, e.g. 2024
    uint8_t month;   // 1..12
    uint8_t day;     // 1..31
    uint8_t hour;    // 0..23
    uint8_t minute;  // 0..59
    uint8_t second;  // 0..59
};
#pragma pack(pop)
static_assert(sizeof(TTime) == 7, "TTime is 7 packed bytes");

// Splits a date-time into its fields; not-a-date-time gives all zero.
KIV_HOST_API TTime get_ttime(const boost::posix_time::ptime& t);

// One batch threshold rule as the host keeps it. Only the host adds rules.
struct KIV_HOST_API rule_value {
    std::string signal_id;
    std::string signal_name;
    std::string expression;
    std::string alarm_text;
    int level = 0;
    float value = 0.0f;
};

// The host's controller; devices only hold a weak reference to it.
class KIV_HOST_API KivController {
public:
    virtual ~KivController();
};

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

class KIV_HOST_API VDeviceInterface {
public:
    VDeviceInterface();

    virtual float Get_Value(const std::string& name);
    virtual int LoadFromCache(const std::string& data);
    virtual int LoadFromCache(const unsigned char* data, int length);
    virtual uint32_t DataId() const;
    virtual std::string DeviceType() const;
    virtual int DeviceIoControl(int code, const unsigned char* in, int in_length,
                                unsigned char* out, int out_capacity, int& result_length);
    virtual void RoundDone();
    virtual bool UseControllerDb() const;
    virtual ~VDeviceInterface();

protected:
    uint32_t data_id_ = 0;
    std::string device_type_;
    bool use_controller_db_ = false;
};

class KIV_HOST_API KivVDevice : public VDeviceInterface {
public:
    KivVDevice();
    ~KivVDevice() override;

    virtual void Reset();
    virtual int InitV();
    virtual int Init(std::weak_ptr<KivController> controller, uint32_t data_id,
                     const Json::Value& config);
    virtual int InitSetting(const Json::Value& config);
    virtual bool IsSupportDevice(const std::string& device_type);
    virtual std::shared_ptr<VDeviceInterface> GetChildVDevice(uint32_t data_id);
    virtual std::vector<std::shared_ptr<VDeviceInterface>> GetAllChildVDevices();
    virtual int SendSP(int data_type, const void* data, int length, bool delayed);
    virtual int SendDelayData(int data_type, const void* data, int length);
    virtual int SendDoData(int channel, int value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual float Get_SP_Value(const std::string& signal_id);

    // Host threshold services. Results are the host's; devices may ignore them.
    int CheckThreshold(const std::string& key, const std::string& name, const float& value,
                       int index);
    int CheckThresholdBool(int level, const std::string& id, const std::string& id2,
                           const std::string& name, const std::string& name2, bool condition,
                           uint16_t count);
    bool DoBatchCheckThreshold(std::vector<rule_value>& rules);
    int SaveDeviceHistory(const void* data, int length);

    boost::posix_time::ptime data_time;  // latest data; not-a-date-time at start
    bool data_ready = false;
    int16_t round_status = 0;
    bool alarm_flag = false;
    std::vector<rule_value> batch_rules;
    std::map<std::string, int> threshold_levels;    // signal id -> level, 0 = none
    std::map<std::string, float> threshold_values;  // signal id -> threshold

protected:
    std::weak_ptr<KivController> controller_;
};

class KIV_HOST_API KivSPDevice : public KivVDevice {
public:
    KivSPDevice();
    ~KivSPDevice() override;

    void Reset() override;
    virtual int RefreshStatus();
    virtual int process(unsigned char* bytes, unsigned int count);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* bytes, int count);
    virtual int SendParityData(const unsigned char* bytes, int count, EnumParity parity);
    virtual int OpenPort();
    virtual int ClosePort();

    int poll_stage = 0;
    uint8_t peer_addr = 0;
    int baud_rate = 9600;  // bit/s
};
