// kivhost: loads a device plug-in and drives its devices, each over its own
// serial port on its own thread, as the host framework does. See docs/runner.md.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "balancer_view/balancer_view.h"
#include "battery/nut_feed.h"
#include "cli/cli.h"
#include "cli/exit_codes.h"
#include "cli/run_config.h"
#include "host/seams.h"
#include "line/fleet.h"
#include "line/runner.h"
#include "services/events.h"
#include "services/host_services.h"
#include "services/inbox.h"
#include "services/plugin_library.h"
#include "services/post_watch.h"
#include "services/round_tracker.h"
#include "services/sinks.h"
#include "web/server/access_rules.h"
#include "web/page/live_server.h"
#include "web/page/live_state.h"
#include "web/server/web_config.h"

namespace {

using kivhost::kExitFailure;
using kivhost::kExitHeld;
using kivhost::kExitPlugin;
using kivhost::kExitPort;
using kivhost::kExitUsage;

// How long a stop waits for the devices' threads: a round's pauses and a
// report post that ends in time fit; systemd's stop gives 90 s, but a
// service manager's restart should not wait out a 2000 s post.
constexpr std::chrono::milliseconds kStopGraceMs{3000};

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "kivhost: %s\n", message.c_str());
    return code;
}

// A device's thread that does not end at a stop is inside a plug-in call
// that does not return: say which and where, and what it published without
// storing, then end the process without it. Its port's exclusive use is
// given up by the port's guard (line/port_lock.h) as the process ends.
// What the stop still writes of them to the events file may take this long,
// so the whole stop stays within 5 s whatever the file (a pipe nobody reads).
constexpr std::chrono::milliseconds kHeldEventsMs{1000};

[[noreturn]] void leave_held(kivhost::Fleet& fleet, kivhost::JsonLinesSink& events,
                             const std::string& history,
                             std::chrono::steady_clock::time_point started) {
    const auto now = kivhost::CallTracker::Clock::now();
    const auto deadline = now + kHeldEventsMs;
    const auto grace = std::chrono::duration_cast<std::chrono::seconds>(kStopGraceMs).count();
    int held = 0;
    for (const auto& run : fleet.devices()) {
        if (run->finished()) continue;
        ++held;
        const std::string device = "device " + std::to_string(run->data_id());
        std::fprintf(stderr, "kivhost: %s did not stop within %lld s: held %s\n", device.c_str(),
                     static_cast<long long>(grace), run->calls().where(now).c_str());
        if (const auto unstored = run->calls().unstored(now)) {
            std::fprintf(stderr, "kivhost: %s: %s\n", device.c_str(), unstored->c_str());
            const kivhost::Event lost{
                run->data_id(),
                std::chrono::duration_cast<std::chrono::milliseconds>(now - started),
                kivhost::event::HistoryError{kivhost::history_path(history, run->data_id()),
                                             *unstored + " (the stop could not wait)", 1}};
            events.emit_before(lost, deadline);
        }
    }
    std::fprintf(stderr, "kivhost: exiting without waiting for %s (exit %d)\n",
                 held == 1 ? "it" : "them", kExitHeld);
    // Not standard output: a held thread may be writing to it, never to drain.
    std::fflush(stderr);
    // Its thread still runs plug-in code: no destructor or unloading may run under it.
    std::_Exit(kExitHeld);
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
    const bool several = config.devices.size() > 1;
    std::optional<kivhost::ListenAddress> http_address;
    if (!cli.http.empty()) {
        try {
            http_address = kivhost::parse_listen_address(cli.http);
        } catch (const std::exception& e) {
            return fail(kExitUsage, std::string("--http: ") + e.what());
        }
    }
    kivhost::web::WebConfig web_config;
    if (!cli.web_config.empty()) {
        if (!http_address) return fail(kExitUsage, "--web-config needs --http");
        try {
            web_config = kivhost::web::load_web_config(cli.web_config);
        } catch (const std::exception& e) {
            return fail(kExitUsage, "--web-config " + cli.web_config + ": " + e.what());
        }
        for (const std::string& warning : web_config.warnings) {
            std::fprintf(stderr, "kivhost: --web-config %s: %s\n", cli.web_config.c_str(), warning.c_str());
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

    // The sinks: JSON Lines when asked for, shared by every device; the human
    // view otherwise, one a device, its lines prefixed with the data id when
    // there are several.
    kivhost::JsonLinesSink json_sink(events_file.get());
    kivhost::ConsoleSink unaddressed_console(stderr);
    std::vector<std::unique_ptr<kivhost::ConsoleSink>> consoles;
    kivhost::RunLimits limits;
    limits.rounds = cli.rounds;
    if (cli.seconds) {
        limits.time = std::chrono::milliseconds(static_cast<long>(*cli.seconds * 1000.0));
    }

    // The live page: each device's state followed event by event on its
    // thread and published as snapshots; served from threads of its own.
    kivhost::SnapshotStore snapshots;
    std::map<uint32_t, std::unique_ptr<kivhost::LiveStateSink>> live;
    // Each device's NUT file, fed from its live state; retired at the end.
    std::vector<std::unique_ptr<kivhost::NutFeed>> nut_feeds;

    // Declared after the library, so the devices go before it is unloaded.
    std::vector<std::unique_ptr<kivhost::DeviceRun>> runs;
    for (const kivhost::DeviceSetup& setup : config.devices) {
        std::unique_ptr<SPModbus> device;
        try {
            device = library->create_device();
        } catch (const std::exception& e) {
            return fail(kExitPlugin, e.what());
        }
        device->Init(std::weak_ptr<KivController>(), setup.data_id, setup.config);
        const int init = device->InitSetting(setup.config);
        if (init != 0) {
            return fail(kExitUsage, "the device refused its configuration " + setup.source +
                                        " (InitSetting returned " + std::to_string(init) + ")");
        }

        const kiv::rtu::SerialSettings line = setup.host.line;
        auto bus = std::make_unique<kivhost::ReopeningBus>(
            [line] { return std::make_unique<kivhost::RtuBus>(line); });
        // One device without its port has nothing to do; with several, the
        // others go on and this one is tried again. A port left exclusive
        // with no master holding it may clear: it is tried again too, where
        // exiting would only have a service manager restart into it.
        if (!several && !bus->reopen(Clock::now())) {
            if (!bus->left_exclusive()) return fail(kExitPort, bus->reason());
            std::fprintf(stderr, "kivhost: %s; trying it again\n", bus->reason().c_str());
        }

        kivhost::DeviceRunSettings settings;
        settings.data_id = setup.data_id;
        settings.config = setup.config;
        settings.host.history_path = kivhost::history_path(cli.history, setup.data_id);
        settings.host.limits = setup.limits;
        settings.host.history_keep_days = config.history_keep_days;
        settings.host.history_sync_every =
            std::chrono::milliseconds(std::llround(cli.history_sync_s * 1000.0));
        settings.host.history_format = kivhost::BalancerView::history_format(setup.data_id);
        settings.interval = std::chrono::milliseconds(setup.host.interval_ms);
        settings.limits = limits;
        settings.dump_at_exit = cli.dump_at_exit;
        std::unique_ptr<kivhost::DeviceRun> run;
        try {
            run = std::make_unique<kivhost::DeviceRun>(std::move(device), std::move(bus),
                                                       std::move(settings), started);
        } catch (const std::exception& e) {
            return fail(kExitUsage, e.what());
        }
        if (events_file) {
            run->events().add(json_sink);
        } else {
            consoles.push_back(std::make_unique<kivhost::ConsoleSink>(
                stderr, several ? "[" + std::to_string(setup.data_id) + "] " : ""));
            run->events().add(*consoles.back());
        }
        // The live state follows the device for the page and for NUT alike.
        if (http_address || !setup.nut_file.empty()) {
            kivhost::DeviceInfo info{setup.data_id, line.port, line.baud, line.parity,
                                     line.data_bits, line.stop_bits, line.response_timeout_ms,
                                     setup.host.interval_ms, run->view().pass()};
            info.silent_after = std::chrono::milliseconds(
                static_cast<long>(cli.silent_after_s * 1000.0 + 0.5));
            info.trend_window = std::chrono::minutes(cli.trend_minutes);
            info.baseline_resistance = setup.baseline_resistance;
            info.battery = setup.battery;
            if (events_file) {
                info.event_write_errors = [&json_sink, id = setup.data_id] {
                    return json_sink.write_errors(id);
                };
            }
            std::set<std::string> limit_keys;
            for (const auto& limit : setup.limits) limit_keys.insert(limit.first);
            auto sink = std::make_unique<kivhost::LiveStateSink>(snapshots, std::move(info),
                                                                 std::move(limit_keys));
            run->events().add(*sink);
            if (!setup.nut_file.empty()) {
                kivhost::Emitter* events = &run->events();
                const std::string prefix = several ? "[" + std::to_string(setup.data_id) + "] " : "";
                nut_feeds.push_back(std::make_unique<kivhost::NutFeed>(
                    setup.nut_file, *sink, kivhost::Instant::now,
                    [events](kivhost::EventBody body) { events->emit(std::move(body)); },
                    [prefix](const std::string& line) {
                        std::fprintf(stderr, "kivhost: %s%s\n", prefix.c_str(), line.c_str());
                    }));
                run->events().add(*nut_feeds.back());  // after the live state it reads
            }
            live[setup.data_id] = std::move(sink);
        }
        runs.push_back(std::move(run));
    }

    std::unique_ptr<kivhost::LiveServer> server;
    if (http_address) {
        try {
            server = std::make_unique<kivhost::LiveServer>(snapshots, *http_address, web_config);
        } catch (const std::exception& e) {
            return fail(kExitUsage, e.what());
        }
        std::fprintf(stderr, "kivhost: live page at %s\n", server->url().c_str());
        if (!kivhost::web::is_loopback(http_address->host) && web_config.allowed_hosts.empty()) {
            std::fprintf(stderr,
                         "kivhost: the page is reachable beyond this machine and answers to any Host name: "
                         "list its names in allowed_hosts (--web-config) against DNS rebinding\n");
        }
    }

    kivhost::ConsoleInbox console;
    kivhost::Fleet fleet(std::move(runs), started);
    if (events_file) {
        fleet.unaddressed_events().add(json_sink);
    } else {
        fleet.unaddressed_events().add(unaddressed_console);
    }
    // Each device's discharge reports are watched on its own thread, where it
    // posts them: a post under way is where a stop finds the thread held, and
    // one that ended goes to the device's live state.
    auto watch_reports = [&live](kivhost::DeviceRun& run) -> std::shared_ptr<void> {
        const auto found = live.find(run.data_id());
        kivhost::LiveStateSink* sink = found == live.end() ? nullptr : found->second.get();
        kivhost::CallTracker* calls = &run.calls();
        return std::make_shared<kivhost::PostWatch>(
            [sink, calls](const kivhost::PostSeen& post) {
                calls->posted();
                if (sink != nullptr && kivhost::BalancerView::is_discharge_report(post.url)) {
                    sink->on_report({std::chrono::system_clock::now(), post.url, post.body,
                                     post.curl_code, post.http_status});
                }
            },
            [calls](const std::string& url) { calls->posting(url); });
    };
    fleet.start(watch_reports, [&console] { console.wake(); });
    while (!fleet.all_finished()) {
        while (auto line = console.next_line()) fleet.route(*line);
        if (console.stop_requested()) {
            fleet.stop();
            if (!fleet.join_within(kStopGraceMs)) leave_held(fleet, json_sink, cli.history, started);
            break;
        }
        console.wait(std::chrono::minutes(1));
    }
    fleet.join();
    return kivhost::kExitSuccess;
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
