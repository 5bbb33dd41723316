// Every diagnostic line is whole on standard output as soon as the call that
// writes it returns, without anyone flushing: the host's log collector reads
// the stream as it comes, from a file or a pipe where nothing is line-buffered.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <json/json.h>

#include "balancer/orvex_battery_balancer160.h"
#include "fakes.h"

namespace {

// Standard output into a file, read straight from the file: whatever still
// sits in a stream's buffer is not seen.
class UnflushedCapture {
public:
    // Flushes first so output already buffered goes to the real stream. It then keeps a duplicate
    // of descriptor 1 and points descriptor 1 at an anonymous temporary file. The stdout stream
    // and its buffer are left as they are, so only bytes the stream has actually written reach the
    // file.
    UnflushedCapture() {
        std::fflush(stdout);
        saved_ = dup(fileno(stdout));
        file_ = std::tmpfile();
        dup2(fileno(file_), fileno(stdout));
    }
    // Flushes before restoring so that leftovers land in the temporary file and not in the test's
    // own output. It then puts the saved descriptor back on 1 and closes the duplicate; closing
    // the temporary file removes it.
    ~UnflushedCapture() {
        std::fflush(stdout);
        dup2(saved_, fileno(stdout));
        close(saved_);
        std::fclose(file_);
    }
    // Uses pread from offset 0, which leaves the file offset alone; after dup2 that offset is
    // shared with descriptor 1, so later writes still append at the end. The loop stops at end of
    // file or on an error.
    std::string text() const {
        std::string out;
        char buffer[4096];
        off_t at = 0;
        ssize_t n;
        while ((n = pread(fileno(file_), buffer, sizeof buffer, at)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Init is given 7, which the expected lines carry after the method name. init wraps the given JSON
// as appSetting. control hands in its text as bytes with a four-byte output buffer. echo puts one
// value in reg_buffer[0] and processes a one-register payload.
struct Device : fakes::Rig<OrvexBatteryBalancer160> {
    Device() { device->Init({}, 7, Json::Value()); }
    void init(const std::string& app) {
        Json::Value config;
        config["appSetting"] = fakes::parse_json(app);
        device->InitSetting(config);
    }
    int control(int code, const std::string& in = "") {
        int32_t out = 0;
        int length = 0;
        return device->DeviceIoControl(code, reinterpret_cast<const unsigned char*>(in.data()),
                                       static_cast<int>(in.size()),
                                       reinterpret_cast<unsigned char*>(&out), sizeof out, length);
    }
    int echo(uint16_t value) {
        device->reg_buffer[0] = value;
        return device->process_payload(SPModbus::TAB_REGISTERS, 1);
    }
};

}  // namespace

TEST(DiagnosticLines, AreOnStandardOutputWithoutAFlush) {
    struct Case {
        const char* line;
        std::function<void(Device&)> before;  // not captured
        std::function<void(Device&)> writes;
    };
    const Case cases[] = {
        {"InitSetting 7 b_mode_:2", [](Device&) {}, [](Device& d) { d.init(R"({"b_mode":2})"); }},
        {"InitSetting 7 ignores appSetting/report_timeout_s: not whole seconds from 1 to 2000",
         [](Device&) {}, [](Device& d) { d.init(R"({"report_timeout_s":0})"); }},
        {"InitSetting 7 ignores appSetting/number: not a number or text", [](Device&) {},
         [](Device& d) { d.init(R"({"number":[3]})"); }},
        {"here 1", [](Device&) {}, [](Device& d) { d.init(R"({"b_mode":3})"); }},
        {"OrvexBatteryBalancer160::DeviceIoControl 802 b_mode_:1", [](Device&) {},
         [](Device& d) { d.control(802); }},
        {"aoStr:{}", [](Device& d) { d.init(R"({"b_mode":2})"); },
         [](Device& d) { d.control(320, "{}"); }},
        {"ioRet is 1", [](Device& d) { d.control(320); }, [](Device& d) { d.echo(1); }},
        {"1 ioRet is 1",
         [](Device& d) {
             d.init(R"({"number":1})");
             d.control(50);
         },
         [](Device& d) { d.echo(0xF0F0); }},
        {"rvSize is 0", [](Device&) {}, [](Device& d) { d.device->RoundDone(); }},
        {"polling 7: number 0 is below 1; polling 1 cell from address 1",
         [](Device& d) { d.init(R"({"number":0})"); }, [](Device& d) { d.device->RefreshStatus(); }},
        {"LoadFromCache 7 keeps its data id: the cached record has 0", [](Device&) {},
         [](Device& d) {
             const std::string cached(kRecordSize, '\0');
             d.device->LoadFromCache(reinterpret_cast<const unsigned char*>(cached.data()),
                                     kRecordSize);
         }},
    };
    for (const Case& c : cases) {
        Device d;
        {
            // The setup's output goes to a separate capture that ends with this block, before the
            // unflushed capture starts, so the two redirections never overlap and only the writes
            // step is judged.
            fakes::StdoutCapture quiet;
            c.before(d);
        }
        UnflushedCapture out;
        c.writes(d);
        // Reads while the capture is still alive, before its destructor flushes, so a line still
        // sitting in the stream's buffer fails the check. Requiring the trailing newline demands
        // the whole line.
        EXPECT_NE(out.text().find(std::string(c.line) + "\n"), std::string::npos)
            << c.line << "\nseen: " << out.text();
    }
}
