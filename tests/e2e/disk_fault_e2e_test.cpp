// End to end, a disk that fails to put the history on it: the runner and its
// simulator under strace, which makes the runner's second fdatasync fail with
// EIO as a dying disk would; and a real file system that goes read-only under
// the runner (a loop-mounted ext4 image told it has an error). Every process
// is stopped by its id.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

#include "harness.h"
#include "installed_tool.h"

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::Process;

constexpr auto kTestBudget = 90s;  // a safety net, never waited out when all goes well
constexpr const char* kChain = R"({"start_addr": 1, "cells": 2})";
// Short, so that a few rounds make several syncs.
constexpr const char* kSyncEveryS = "0.5";

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool named(const Json::Value& e, const char* name) { return e["event"].asString() == name; }

// The value of the device's sample of `family` in a /metrics text; -1 when absent.
double sample(const std::string& metrics, const std::string& family) {
    std::smatch m;
    const std::regex line("\n" + family + "\\{data_id=\"1\"\\} (\\S+)");
    return std::regex_search(metrics, m, line) ? std::stod(m[1]) : -1.0;
}

// s as one word of a shell command.
std::string shell_word(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its exit status, with what it printed (both streams)
// in `output`.
int run(const std::string& command, std::string& output) {
    output.clear();
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    const int status = ::pclose(p);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An ext4 image loop-mounted on a directory, remounted read-only by the
// kernel on its first error. Unmounted and its loop devices detached however
// the test ends; the processes that use it must be stopped before.
class Ext4Mount {
public:
    Ext4Mount(std::string image, std::string dir) : image_(std::move(image)), dir_(std::move(dir)) {}
    ~Ext4Mount() {
        unmount();
        // Only the devices on this image: a freed number may be another's by now.
        std::string out;
        if (run("losetup -n -O NAME -j " + shell_word(image_), out) == 0) {
            std::istringstream devices(out);
            for (std::string dev; std::getline(devices, dev);) {
                if (!dev.empty()) run("losetup -d " + shell_word(dev), out);
            }
        }
    }
    Ext4Mount(const Ext4Mount&) = delete;
    Ext4Mount& operator=(const Ext4Mount&) = delete;

    // Makes the image and mounts it: "" when mounted, else why not.
    std::string make_and_mount(const std::string& options) {
        std::string out;
        if (run("truncate -s 16M " + shell_word(image_), out) != 0) return "truncate: " + out;
        if (run("mkfs.ext4 -q -F " + shell_word(image_), out) != 0) return "mkfs.ext4: " + out;
        if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
            return "mkdir: " + std::string(std::strerror(errno));
        }
        return mount(options);
    }
    // Mounts the image made before: "" when mounted, else why not.
    std::string mount(const std::string& options) {
        std::string out;
        if (run("mount -t ext4 -o " + options + " " + shell_word(image_) + " " + shell_word(dir_), out) != 0) {
            return out;
        }
        mounted_ = true;
        return "";
    }
    // Unmounts. A process that just ended may still hold the file system
    // for a moment, so it is tried for a while.
    void unmount() {
        if (!mounted_) return;
        std::string out;
        const auto until = Clock::now() + 10s;
        while (run("umount " + shell_word(dir_), out) != 0) {
            if (Clock::now() >= until) {
                ADD_FAILURE() << "cannot unmount " << dir_ << ": " << out << "; detached lazily";
                run("umount -l " + shell_word(dir_), out);
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        mounted_ = false;
    }
    // The loop device's name (loop3), as the kernel's ext4 folder names it.
    std::string device_name() {
        std::string out;
        if (run("findmnt -n -o SOURCE --mountpoint " + shell_word(dir_), out) != 0) return "";
        const auto slash = out.rfind('/');
        return slash == std::string::npos ? out : out.substr(slash + 1);
    }

private:
    std::string image_, dir_;
    bool mounted_ = false;
};

// The live page's base URL, from the runner's standard error; "" before it says.
std::string page_url(const std::string& err) {
    const std::string marker = "kivhost: live page at ";
    const auto at = err.find(marker);
    if (at == std::string::npos) return "";
    const std::string url = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
    return url.substr(0, url.size() - 1);
}

// Follows the store's events: each publish's record is pending once its
// history event comes, until a sync stores it (its bytes kept in order) or
// a failed sync loses it.
struct StoreFollower {
    std::string last_record, stored_bytes;
    std::vector<std::string> pending;
    long written = 0, stored = 0, lost_by_sync = 0, not_written = 0, sync_errors = 0;
    long stored_after_an_error = 0;

    void follow(const Json::Value& e) {
        if (named(e, "publish")) last_record = e["record"].asString();
        if (named(e, "history")) {
            pending.push_back(last_record);
            ++written;
        }
        if (named(e, "history_stored")) {
            EXPECT_EQ(e["records"].asLargestInt(), static_cast<long>(pending.size())) << e;
            for (const auto& hex : pending) {
                const auto bytes = e2e::from_hex(hex);
                stored_bytes.append(bytes.begin(), bytes.end());
            }
            stored += e["records"].asLargestInt();
            if (sync_errors + not_written > 0) stored_after_an_error += e["records"].asLargestInt();
            pending.clear();
        }
        if (named(e, "history_error") && e["sync"].asBool()) {
            ++sync_errors;
            EXPECT_EQ(e["records"].asLargestInt(), static_cast<long>(pending.size())) << e;
            lost_by_sync += e["records"].asLargestInt();
            pending.clear();
        } else if (named(e, "history_error")) {
            EXPECT_EQ(e["records"].asLargestInt(), 1) << e;
            ++not_written;
        }
    }
};
}  // namespace

// A record is stored once synced: the records a failed sync covered are lost
// (one history_error naming them all, the counter), are cut from the file and
// never appear in a history_stored; the file holds exactly the records told
// stored, and storing goes on with the next sync.
TEST(DiskFaultEndToEnd, RecordsAFailedSyncCoveredAreLostAndNeverStored) {
    std::string why;
    if (!kivtest::installed_tool("strace", why)) GTEST_SKIP() << why;
    if (std::system("strace -f -qq -o /dev/null -e trace=fdatasync true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace cannot trace a process here (ptrace refused: a container "
                        "without CAP_SYS_PTRACE, or kernel.yama.ptrace_scope): the failing "
                        "disk cannot be made";
    }
    e2e::TempDir dir("kivhost-disk-fault");
    const auto deadline = Clock::now() + kTestBudget;
    auto sim = e2e::start_simulator(dir.write("chain.json", kChain), dir.path("chain"), deadline);
    ASSERT_TRUE(sim);
    const std::string history = dir.path("h.history");
    // LeakSanitizer cannot run under ptrace (in the sanitizer build): the
    // runner's leaks are the other tests' to find.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    Process traced({"strace", "-f", "-qq", "-o", dir.path("strace.log"), "-E", asan_options, "-e",
                    "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=2", KIVHOST_PATH,
                    "--plugin", PLUGIN_PATH,
                    "--config",
                    dir.write("config.json", R"({"appSetting": {"number": 2},
                                                 "host": {"interval_ms": 50,
                                                          "response_timeout_ms": 2000}})"),
                    "--port", dir.path("chain"), "--events", "-", "--history", history,
                    "--history-sync-s", kSyncEveryS, "--http", "0"});
    ASSERT_TRUE(traced.started());

    std::vector<Json::Value> seen;
    StoreFollower store;
    auto follow = [&](const Json::Value& e) {
        store.follow(e);
        if (named(e, "history_error")) {
            EXPECT_TRUE(e["sync"].asBool()) << e;
            EXPECT_NE(e["reason"].asString().find(std::strerror(EIO)), std::string::npos) << e;
        }
    };
    auto until = [&](const char* name) {
        return e2e::next_event(traced, [&](const Json::Value& e) { follow(e); return named(e, name); },
                               deadline, seen);
    };

    ASSERT_TRUE(until("history_stored")) << "the first sync stores: " << traced.err_text();
    ASSERT_TRUE(until("history_error")) << "the second fails: " << traced.err_text();
    const long lost = store.lost_by_sync;
    EXPECT_GT(lost, 0);

    // The page's counter says as much, once its state is published.
    const std::string url = page_url(traced.err_text());
    ASSERT_FALSE(url.empty()) << traced.err_text();
    httplib::Client client(url);
    client.set_connection_timeout(2);
    double errors_metric = -1.0;
    std::string metrics;
    while (Clock::now() < deadline && errors_metric != static_cast<double>(lost)) {
        const auto res = client.Get("/metrics");
        if (res && res->status == 200) {
            metrics = res->body;
            errors_metric = sample(metrics, "kivhost_history_write_errors_total");
        }
        if (errors_metric != static_cast<double>(lost)) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(errors_metric, static_cast<double>(lost)) << metrics;
    EXPECT_GE(sample(metrics, "kivhost_history_pending_records"), 0.0) << metrics;

    ASSERT_TRUE(until("history_stored")) << "storing goes on: " << traced.err_text();

    // Stopped by the runner's own id: a signal to strace would let it go
    // untraced first.
    const std::vector<pid_t> runner = e2e::children_of(traced.pid());
    ASSERT_EQ(runner.size(), 1u);
    ASSERT_EQ(kill(runner[0], SIGTERM), 0);
    EXPECT_FALSE(until("the end of its output"));
    EXPECT_EQ(traced.wait_exit(deadline), 0) << traced.err_text();

    EXPECT_EQ(store.sync_errors, 1) << "only the second sync fails";
    EXPECT_EQ(store.not_written, 0);
    EXPECT_TRUE(store.pending.empty()) << store.pending.size() << " records neither stored nor lost";
    EXPECT_EQ(store.stored + store.lost_by_sync, store.written);
    const std::string file = read_all(history);
    EXPECT_EQ(file.size(), static_cast<std::size_t>(store.stored) * 1461u);
    EXPECT_TRUE(file == store.stored_bytes) << "the file holds exactly the records told stored";
}

// An ext4 that goes read-only mid-run (its first error, with errors=remount-ro):
// every later write and sync fails. The records pending then are lost, told
// while the runner runs (event, counter), no record after the error is ever
// told stored, the runner polls on and its page says the history is not kept,
// and what the disk holds, mounted again, is exactly the records told stored.
TEST(DiskFaultEndToEnd, FileSystemGoneReadOnlyKeepsOnlyTheRecordsToldStored) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: an ext4 image cannot be loop-mounted";
    std::string why;
    for (const char* tool : {"mkfs.ext4", "mount", "umount", "losetup", "findmnt"}) {
        if (!kivtest::installed_tool(tool, why)) GTEST_SKIP() << why;
    }
    e2e::TempDir dir("kivhost-ext4-fault");
    Ext4Mount disk(dir.path("disk.img"), dir.path("disk"));
    if (const std::string failed = disk.make_and_mount("loop,errors=remount-ro"); !failed.empty()) {
        GTEST_SKIP() << "an ext4 image cannot be loop-mounted here (no free loop device, no ext4 "
                        "in the kernel, or mounting refused): "
                     << failed;
    }
    const std::string trigger = "/sys/fs/ext4/" + disk.device_name() + "/trigger_fs_error";
    if (::access(trigger.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "this kernel cannot be told of an ext4 error: no " << trigger;
    }

    const auto deadline = Clock::now() + kTestBudget;
    auto sim = e2e::start_simulator(dir.write("chain.json", kChain), dir.path("chain"), deadline);
    ASSERT_TRUE(sim);
    const std::string history = dir.path("disk/h.history");
    // A sync every two seconds: long enough that a record is surely pending when the
    // error comes, short enough that one soon covers it.
    auto runner = e2e::start_runner(
        dir.write("config.json", R"({"appSetting": {"number": 2},
                                     "host": {"interval_ms": 50, "response_timeout_ms": 2000}})"),
        dir.path("chain"),
        {"--events", "-", "--history", history, "--history-sync-s", "2", "--http", "0"});
    ASSERT_TRUE(runner->started());

    std::vector<Json::Value> seen;
    StoreFollower store;
    auto until = [&](const std::function<bool(const Json::Value&)>& want) {
        return e2e::next_event(*runner, [&](const Json::Value& e) {
            store.follow(e);
            return want(e);
        }, deadline, seen);
    };
    auto event = [](const char* name) {
        return [name](const Json::Value& e) { return named(e, name); };
    };

    // A few records stored, then one more written and pending: the error.
    ASSERT_TRUE(until(event("history_stored"))) << runner->err_text();
    ASSERT_TRUE(until(event("history_stored"))) << runner->err_text();
    ASSERT_TRUE(until(event("history"))) << runner->err_text();
    std::ofstream(trigger) << "1\n";

    // The record the error caught pending is lost by a failed sync, while
    // the runner runs; records after it fail to be written.
    ASSERT_TRUE(until([](const Json::Value& e) {
        return named(e, "history_error") && e["sync"].asBool();
    })) << "the pending records are lost: " << runner->err_text();
    EXPECT_GT(store.lost_by_sync, 0);
    ASSERT_TRUE(until([](const Json::Value& e) {
        return named(e, "history_error") && !e["sync"].asBool();
    })) << "a record after the error is not written: " << runner->err_text();

    // Its page: polling goes on, the history is said not kept, the counter
    // has every record lost.
    const std::string url = page_url(runner->err_text());
    ASSERT_FALSE(url.empty()) << runner->err_text();
    httplib::Client client(url);
    client.set_connection_timeout(2);
    const double lost_so_far = static_cast<double>(store.lost_by_sync + store.not_written);
    Json::Value device;
    long long first_rounds = -1;
    std::string metrics;
    auto all_said = [&] {
        return device["rounds"].asInt64() > first_rounds + 2 && device["history"]["failing"].asBool() &&
               sample(metrics, "kivhost_history_write_errors_total") >= lost_so_far;
    };
    while (Clock::now() < deadline && !all_said()) {
        const auto state = client.Get("/api/state");
        const auto scrape = client.Get("/metrics");
        if (state && state->status == 200 && scrape && scrape->status == 200) {
            device = e2e::parse(state->body)["devices"][0];
            if (first_rounds < 0) first_rounds = device["rounds"].asInt64();
            metrics = scrape->body;
        }
        if (!all_said()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(device["rounds"].asInt64(), first_rounds + 2) << "polling goes on: " << device;
    EXPECT_TRUE(device["history"]["failing"].asBool()) << device;
    EXPECT_NE(device["history"]["warning"].asString().find("not being kept"), std::string::npos)
        << device;
    EXPECT_GE(sample(metrics, "kivhost_history_write_errors_total"), lost_so_far) << metrics;

    runner->signal(SIGTERM);
    EXPECT_FALSE(until([](const Json::Value&) { return false; })) << "the end of its output";
    EXPECT_EQ(runner->wait_exit(deadline), 0) << runner->err_text();
    EXPECT_EQ(store.stored_after_an_error, 0) << "no record after the error is told stored";
    EXPECT_EQ(store.stored + store.lost_by_sync, store.written);
    EXPECT_GT(store.stored, 0);
    EXPECT_TRUE(store.pending.empty()) << store.pending.size() << " records neither stored nor lost";

    // What a reboot finds: mounted again (its journal replayed).
    disk.unmount();
    ASSERT_EQ(disk.mount("loop"), "");
    const std::string file = read_all(history);
    EXPECT_EQ(file.size(), static_cast<std::size_t>(store.stored) * 1461u);
    EXPECT_TRUE(file == store.stored_bytes) << "the file holds exactly the records told stored";
}
