// kivhost: loads a device plug-in and drives it over a serial port as the
// host framework does. See docs/runner.md.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>

#include "balancer/discharge.h"
#include "balancer_view.h"
#include "cli.h"
#include "events.h"
#include "host/seams.h"
#include "host_services.h"
#include "inbox.h"
#include "live_server.h"
#include "live_state.h"
#include "plugin_library.h"
#include "post_watch.h"
#include "round_tracker.h"
#include "run_config.h"
#include "runner.h"
#include "sinks.h"

namespace {

// Exit codes, also listed in docs/runner.md.
constexpr int kExitUsage = 2;     // command line or configuration wrong
constexpr int kExitPlugin = 3;    // plug-in missing, unloadable or without a device provider
constexpr int kExitPort = 4;      // serial port cannot be opened
constexpr int kExitFailure = 1;   // anything else

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "kivhost: %s\n", message.c_str());
    return code;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr && f != stdout) std::fclose(f);
    }
};

int run(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();

    kivhost::CommandLine cli;
    if (auto exit_code = kivhost::parse_command_line(argc, argv, cli)) return *exit_code;

    kiv::host_startup();

    kivhost::RunConfig config;
    try {
        config = kivhost::load_run_config(cli);
    } catch (const std::exception& e) {
        return fail(kExitUsage, e.what());
    }
    const kivhost::DeviceSetup& setup = config.devices.front();  // one device for now
    std::optional<kivhost::ListenAddress> http_address;
    if (!cli.http.empty()) {
        try {
            http_address = kivhost::parse_listen_address(cli.http);
        } catch (const std::exception& e) {
            return fail(kExitUsage, std::string("--http: ") + e.what());
        }
    }

    std::unique_ptr<std::FILE, FileCloser> events_file;
    if (cli.events == "-") {
        events_file.reset(stdout);
    } else if (!cli.events.empty()) {
        events_file.reset(std::fopen(cli.events.c_str(), "w"));
        if (!events_file) {
            return fail(kExitUsage, "cannot write events file " + cli.events + ": " +
                                        std::strerror(errno));
        }
    }

    std::unique_ptr<kivhost::PluginLibrary> library;
    try {
        library = std::make_unique<kivhost::PluginLibrary>(cli.plugin);
    } catch (const std::exception& e) {
        return fail(kExitPlugin, e.what());
    }

    // Declared after the library, so the device goes before it is unloaded.
    std::unique_ptr<SPModbus> device;
    try {
        device = library->create_device();
    } catch (const std::exception& e) {
        return fail(kExitPlugin, e.what());
    }
    device->Init(std::weak_ptr<KivController>(), setup.data_id, setup.config);
    const int init = device->InitSetting(setup.config);
    if (init != 0) {
        return fail(kExitUsage, "the device refused its configuration " + cli.config +
                                    " (InitSetting returned " + std::to_string(init) + ")");
    }

    std::unique_ptr<kivhost::RtuBus> bus;
    try {
        bus = std::make_unique<kivhost::RtuBus>(setup.host.line);
    } catch (const std::exception& e) {
        return fail(kExitPort, e.what());
    }

    // The sinks: JSON Lines when asked for, the human view otherwise.
    kivhost::JsonLinesSink json_sink(events_file.get());
    kivhost::ConsoleSink console_sink(stderr);
    kivhost::RunLimits limits;
    limits.rounds = cli.rounds;
    if (cli.seconds) {
        limits.time = std::chrono::milliseconds(static_cast<long>(*cli.seconds * 1000.0));
    }
    kivhost::StopRule stop(limits, Clock::now());

    // The device's own parts.
    const kivhost::BalancerView view(setup.config);
    kivhost::Emitter events(setup.data_id, started);
    kivhost::RoundTracker rounds(view);
    events.add(rounds);
    if (events_file) {
        events.add(json_sink);
    } else {
        events.add(console_sink);
    }
    events.add(stop);

    // The live page: the device's state published after each round, alarm
    // change, control answer and discharge report; served from its own threads.
    kivhost::SnapshotStore snapshots;
    std::optional<kivhost::LiveStateSink> live;
    std::unique_ptr<kivhost::LiveServer> server;
    if (http_address) {
        const kiv::rtu::SerialSettings& line = setup.host.line;
        kivhost::DeviceInfo info{setup.data_id, line.port, line.baud, line.parity, line.data_bits,
                                 line.stop_bits, line.response_timeout_ms, setup.host.interval_ms,
                                 view.pass()};
        std::set<std::string> limit_keys;
        for (const auto& limit : setup.limits) limit_keys.insert(limit.first);
        live.emplace(snapshots, std::move(info), std::move(limit_keys));
        events.add(*live);
        try {
            server = std::make_unique<kivhost::LiveServer>(snapshots, *http_address);
        } catch (const std::exception& e) {
            return fail(kExitUsage, e.what());
        }
        std::fprintf(stderr, "kivhost: live page at %s\n", server->url().c_str());
    }
    // The device's discharge reports, posted from this thread inside its calls.
    std::optional<kivhost::PostWatch> reports;
    if (live) {
        reports.emplace([&live](const kivhost::PostSeen& post) {
            const std::string path = kDischargeReportPath;
            const bool report = post.url.size() >= path.size() &&
                                post.url.compare(post.url.size() - path.size(), path.size(), path) == 0;
            if (report) {
                live->on_report({std::chrono::system_clock::now(), post.url, post.body,
                                 post.curl_code, post.http_status});
            }
        });
    }
    std::unique_ptr<kivhost::HostServices> host;
    try {
        host = std::make_unique<kivhost::HostServices>(
            events, rounds, kivhost::HostServicesSettings{cli.history, setup.limits});
    } catch (const std::exception& e) {
        return fail(kExitUsage, e.what());
    }

    kivhost::ConsoleInbox inbox;
    kivhost::Runner runner({*device, *bus, inbox, *host, events, view, stop},
                           std::chrono::milliseconds(setup.host.interval_ms));
    runner.run();
    if (cli.dump_at_exit) runner.control(801, "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(kExitFailure, e.what());
    } catch (...) {
        return fail(kExitFailure, "stopped by an unknown error");
    }
}
