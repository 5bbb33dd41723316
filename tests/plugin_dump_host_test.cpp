// The value dump as a host sees it through the plug-in's entry alone
// (dlopen, get_providers, create, InitSetting, LoadFromCache,
// DeviceIoControl): 801's text against the object whose address 803 hands
// out, whatever the host does to that object, and a copy of the object that
// the host keeps after the device and the library are gone.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/json.h>

#include "balancer/record.h"
#include "fakes.h"
#include "host/contract/provider.h"

#ifndef KIV_PLUGIN_PATH
#error "KIV_PLUGIN_PATH must name the built plug-in"
#endif

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();
using Record = OrvexBatteryBalancer160_Data_t;

std::string writer_text(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return Json::FastWriter().write(value);
#pragma GCC diagnostic pop
}

// A record whose members all differ from one `seed` to the next.
Record record(int seed) {
    Record r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    for (int i = 0; i < kMaxCells; ++i) {
        r.cell_voltage[i] = static_cast<uint16_t>(3000 + 7 * i + seed);
        r.cell_resistance[i] = static_cast<uint16_t>(200 + 3 * i + seed);
        r.cell_temperature[i] = static_cast<int16_t>(150 + i + seed);
    }
    r.group_voltage = 792000u + static_cast<uint32_t>(seed);
    r.current = static_cast<uint16_t>(1500 + seed);
    r.ambient_temp1 = static_cast<uint16_t>(250 + seed);
    r.ambient_temp2 = static_cast<uint16_t>(260 + seed);
    return r;
}

// Empty when equal, else where the texts part: a whole dump is too long to
// show.
std::string difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const std::size_t from = at < 40 ? 0 : at - 40;
    return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " and " +
           std::to_string(want.size()) + ": ..." + got.substr(from, 80) + " against ..." +
           want.substr(from, 80);
}

class DumpHost : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(KIV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto get_providers = reinterpret_cast<GetProviders>(dlsym(handle_, "get_providers"));
        ASSERT_NE(get_providers, nullptr) << dlerror();
        auto providers = get_providers();
        ASSERT_EQ(providers.size(), 1u);
        provider_ = std::dynamic_pointer_cast<KivSPDeviceProvider>(providers.front());
        ASSERT_NE(provider_, nullptr);
        make_device();
    }
    void TearDown() override {
        delete_device();
        provider_.reset();
        unload();
    }

    // A new device of all 240 cells in place of the last.
    void make_device() {
        device_.reset(provider_->create());
        ASSERT_NE(device_, nullptr);
        Json::Value config;
        config["appSetting"]["number"] = 240;
        fakes::StdoutCapture quiet;
        device_->InitSetting(config);
    }

    // A record from the cache, then a data time of its own: the next 801 or
    // 803 rebuilds the dump, without waiting for the clock's next second.
    void new_data(int seed) {
        const Record r = record(seed);
        fakes::StdoutCapture quiet;
        ASSERT_EQ(device_->LoadFromCache(reinterpret_cast<const unsigned char*>(&r), kRecordSize), 1);
        device_->data_time =
            boost::posix_time::time_from_string("2024-03-05 09:07:02") + boost::posix_time::seconds(seed);
    }

    std::string text_801() {
        std::vector<unsigned char> out(100000);
        int length = 0;
        fakes::StdoutCapture quiet;
        const int status = device_->DeviceIoControl(801, nullptr, 0, out.data(),
                                                    static_cast<int>(out.size()), length);
        EXPECT_EQ(status, 0);
        if (status != 0 || length < 0) return "801 failed";
        return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
    }

    Json::Value* object_803() {
        Json::Value* object = nullptr;
        int length = 0;
        fakes::StdoutCapture quiet;
        EXPECT_EQ(device_->DeviceIoControl(803, nullptr, 0, reinterpret_cast<unsigned char*>(&object),
                                           static_cast<int>(sizeof object), length),
                  0);
        return object;
    }

    void delete_device() { device_.reset(); }
    void unload() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

    void* handle_ = nullptr;
    std::shared_ptr<KivSPDeviceProvider> provider_;
    std::unique_ptr<KivSPDevice> device_;
};

struct HostChange {
    const char* name;
    std::function<void(Json::Value&)> apply;
};

const HostChange kChanges[] = {
    {"adds a member", [](Json::Value& o) { o["x-host-note"] = "seen by the host"; }},
    {"changes a value's text", [](Json::Value& o) { o["电池1电压"] = "9.99"; }},
    {"makes a value a number", [](Json::Value& o) { o["整组电压"] = 53.5; }},
    {"removes a member", [](Json::Value& o) { o.removeMember("更新时间"); }},
    {"reads a missing member", [](Json::Value& o) { (void)o["电池241电压"]; }},
    // Same member count and the same texts in the same order: only the key differs.
    {"renames a member in place",
     [](Json::Value& o) {
         Json::Value value = o["电池1电压"];
         o.removeMember("电池1电压");
         o["电池1电压x"] = value;
     }},
};

}  // namespace

// Each change shows in the next 801 as the writer sees the object; new data
// then writes the device's members again, and the text still follows the
// object, the next change included.
TEST_F(DumpHost, Text801FollowsWhatTheHostDoesToTheObject803HandsOut) {
    for (const HostChange& change : kChanges) {
        SCOPED_TRACE(change.name);
        make_device();
        new_data(1);
        Json::Value* object = object_803();
        ASSERT_NE(object, nullptr);
        const Json::Value device_members = *object;
        const std::string before = text_801();
        ASSERT_EQ(difference(before, writer_text(*object)), "");

        change.apply(*object);
        const std::string changed = text_801();
        EXPECT_NE(difference(changed, before), "");
        EXPECT_EQ(difference(changed, writer_text(*object)), "");
        const std::string repeated = text_801();
        EXPECT_EQ(difference(repeated, writer_text(*object)), "");

        new_data(2);
        const std::string renewed = text_801();
        EXPECT_EQ(difference(renewed, writer_text(*object)), "");
        const Json::Value& members = *object;
        for (const std::string& key : device_members.getMemberNames()) {
            EXPECT_TRUE(members.isMember(key) && members[key].isString()) << key;
        }

        change.apply(*object);
        const std::string changed_again = text_801();
        EXPECT_EQ(difference(changed_again, writer_text(*object)), "") << "changed again";
    }
}

// Before any data the object is null, yet already handed out.
TEST_F(DumpHost, Text801FollowsTheObjectBeforeAnyData) {
    Json::Value* object = object_803();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(text_801(), "null\n");
    (*object)["x-host-note"] = "before the first round";
    const std::string text = text_801();
    EXPECT_EQ(text, writer_text(*object));
    EXPECT_EQ(text, "{\"x-host-note\":\"before the first round\"}\n");
}

// The object's keys are its own: a copy kept by the host writes the same
// text after the device is deleted and the library unloaded.
TEST_F(DumpHost, CopyOfTheObjectOutlivesTheDeviceAndTheLibrary) {
    new_data(3);
    const Json::Value* object = object_803();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->size(), 725u);
    const Json::Value copy = *object;
    const std::string before = writer_text(copy);
    ASSERT_EQ(difference(before, text_801()), "");
    // Storage the copy shared with the device's object would be the
    // device's or the library's to free.
    ASSERT_EQ(copy.size(), object->size());
    int shared_keys = 0;
    for (auto mine = copy.begin(), theirs = object->begin(); mine != copy.end(); ++mine, ++theirs) {
        const char* end = nullptr;
        if (mine.memberName(&end) == theirs.memberName(&end)) ++shared_keys;
    }
    EXPECT_EQ(shared_keys, 0);

    delete_device();
    provider_.reset();
    unload();
    EXPECT_EQ(dlopen(KIV_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    EXPECT_EQ(difference(writer_text(copy), before), "");
    EXPECT_EQ(copy.size(), 725u);
    EXPECT_TRUE(copy.isMember("电池240温度"));
}
