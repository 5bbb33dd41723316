#pragma once

// A device that owns exactly one fixed-size data record and completes every
// polling round the same way: stamp, publish, evaluate, store.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "device/guard.h"
#include "device/json_read.h"
#include "device/time_source.h"
#include "host/contract/kiv_device.h"

template <typename Record, typename Base, int DataType>
class UniDataDevice : public Base {
public:
    static constexpr int kRecordBytes = static_cast<int>(sizeof(Record));

    UniDataDevice() : time_(std::make_shared<SystemTimeSource>()) {
        std::memset(static_cast<void*>(&record_), 0, sizeof record_);
    }
    ~UniDataDevice() override = default;

    using Base::LoadFromCache;

    // Accepts a cached record of exactly the record's size and completes a
    // round with it. Returns 1 when accepted, 0 otherwise (record untouched).
    // The record keeps this device's data id: a cached one of another device
    // would otherwise go out with every later round.
    int LoadFromCache(const unsigned char* bytes, int length) override {
        if (bytes == nullptr || length != kRecordBytes) return 0;
        return guarded("LoadFromCache", 0, [&] {
            std::memcpy(static_cast<void*>(&record_), bytes, sizeof record_);
            const uint32_t own_id = this->DataId();
            if (record_.data_id != own_id) {
                std::cout << "LoadFromCache " << own_id << " keeps its data id: the cached record has "
                          << record_.data_id << std::endl;
                record_.data_id = own_id;
            }
            this->data_ready = true;
            this->RoundDone();
            return 1;
        });
    }

    void RoundDone() override {
        guarded("RoundDone", 0, [&] {
            this->data_ready = true;
            this->data_time = now_in_seconds();
            record_.update_time = get_ttime(this->data_time);
            this->KivVDevice::SendSP(DataType, &record_, kRecordBytes, false);
            this->Reset();
            this->round_status = 1;
            this->alarm_flag = false;
            this->RunCheckThreshold();
            // The host's log readers expect "rvSize is" as written: keep the wording.
            std::cout << "rvSize is " << static_cast<int>(this->batch_rules.size()) << std::endl;
            if (this->KivVDevice::DoBatchCheckThreshold(this->batch_rules)) this->alarm_flag = true;
            this->KivVDevice::SaveDeviceHistory(&record_, kRecordBytes);
            this->batch_rules.clear();
            return 0;
        });
    }

    // Reads "appSetting"/"b_mode" and, in mode 3, "thresholdSetting"; then
    // hands the configuration to the host's own InitSetting and returns its
    // result.
    int InitSetting(const Json::Value& config) override {
        guarded("InitSetting", 0, [&] {
            read_settings(config);
            return 0;
        });
        return Base::InitSetting(config);
    }

    virtual void RunCheckThreshold() {}
    // The last slot of the device's virtual table, after RunCheckThreshold.
    // Does nothing, and nothing calls it.
    virtual void GenJsonData() {}

    // Tests and hosts that pace the device themselves replace the clock and
    // the pauses here.
    void set_time_source(std::shared_ptr<TimeSource> source) { time_ = std::move(source); }

    const Record& record() const { return record_; }

protected:
    // The local time now, in whole seconds.
    boost::posix_time::ptime now_in_seconds() {
        const boost::posix_time::ptime t = time_->now();
        if (t.is_special()) return t;
        return boost::posix_time::ptime(
            t.date(), boost::posix_time::seconds(t.time_of_day().total_seconds()));
    }
    void pause_us(uint32_t microseconds) { time_->pause_us(microseconds); }

    // The text of a scalar member of obj; nullopt when absent or null. An
    // array or object counts as absent and is reported once.
    std::optional<std::string> scalar_setting(const Json::Value& obj, const char* key,
                                              const std::string& where) {
        const Json::Value* v = present_member(obj, key);
        if (v == nullptr) return std::nullopt;
        std::optional<std::string> text = scalar_text(*v);
        if (!text) {
            std::cout << "InitSetting " << record_.data_id << " ignores " << where << key
                      << ": not a number or text" << std::endl;
        }
        return text;
    }

    alignas(4) Record record_;  // aligned so that its 32-bit fields are too
    int32_t b_mode_ = 1;
    std::map<std::string, std::string> alarm_ids_;     // signal id -> "NMAlarmID;ID;SignalNumber;"
    std::map<std::string, std::string> signal_names_;  // signal id -> "SignalName"

private:
    void read_settings(const Json::Value& config) {
        record_.data_id = this->DataId();

        const Json::Value* app = present_member(config, "appSetting");
        if (app != nullptr && app->isObject()) {
            if (auto mode = scalar_setting(*app, "b_mode", "appSetting/")) {
                b_mode_ = atoi32(*mode);
                std::cout << "InitSetting " << record_.data_id << " b_mode_:" << b_mode_ << std::endl;
            }
        }
        if (b_mode_ != 3) return;

        // The host's log readers expect the "here" lines as written: keep them.
        std::cout << "here 1" << std::endl;
        const Json::Value* thresholds = present_member(config, "thresholdSetting");
        if (thresholds == nullptr) return;
        std::cout << "here 2" << std::endl;
        if (!thresholds->isObject()) return;

        for (const std::string& key : thresholds->getMemberNames()) {
            std::cout << "here " << key << std::endl;
            const Json::Value& entry = (*thresholds)[key];
            if (!entry.isObject()) continue;
            const std::string where = "thresholdSetting/" + key + "/";

            if (auto name = scalar_setting(entry, "SignalName", where)) signal_names_[key] = *name;

            std::string composed;
            for (const char* part : {"NMAlarmID", "ID", "SignalNumber"}) {
                if (auto text = scalar_setting(entry, part, where)) {
                    composed += *text;
                } else {
                    std::cout << this->DataId() << " " << part << " is missing" << std::endl;
                }
                composed += ";";
            }
            // The host's log readers expect the "mobile:" line as written: keep its form.
            std::cout << "mobile:" << key << ":" << composed
                      << " level:" << this->threshold_levels[key]
                      << " value:" << this->threshold_values[key] << std::endl;
            alarm_ids_[key] = composed;
        }
    }

    std::shared_ptr<TimeSource> time_;
};
