// kivhost: loads a device plug-in and drives it over a serial port as the
// host framework does. See docs/runner.md.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "config.h"
#include "host/seams.h"
#include "inbox.h"
#include "plugin_library.h"
#include "reporter.h"
#include "runner.h"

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
    kivhost::CommandLine cli;
    if (auto exit_code = kivhost::parse_command_line(argc, argv, cli)) return *exit_code;

    kiv::host_startup();

    kivhost::RunConfig config;
    try {
        config = kivhost::load_run_config(cli);
    } catch (const std::exception& e) {
        return fail(kExitUsage, e.what());
    }

    std::unique_ptr<std::FILE, FileCloser> events;
    if (cli.events == "-") {
        events.reset(stdout);
    } else if (!cli.events.empty()) {
        events.reset(std::fopen(cli.events.c_str(), "w"));
        if (!events) {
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
    device->Init(std::weak_ptr<KivController>(), config.data_id, config.device_config);
    const int init = device->InitSetting(config.device_config);
    if (init != 0) {
        return fail(kExitUsage, "the device refused its configuration " + cli.config +
                                    " (InitSetting returned " + std::to_string(init) + ")");
    }

    std::unique_ptr<kivhost::RtuBus> bus;
    try {
        bus = std::make_unique<kivhost::RtuBus>(config.serial());
    } catch (const std::exception& e) {
        return fail(kExitPort, e.what());
    }

    kivhost::ReporterSettings view;
    view.events = events.get();
    view.human = events ? nullptr : stderr;
    view.history_path = cli.history;
    view.layout = config.layout;
    view.limits = config.host.limits;
    std::unique_ptr<kivhost::Reporter> reporter;
    try {
        reporter = std::make_unique<kivhost::Reporter>(view);
    } catch (const std::exception& e) {
        return fail(kExitUsage, e.what());
    }

    kivhost::ConsoleInbox inbox;
    kivhost::RunLimits limits;
    limits.rounds = cli.rounds;
    if (cli.seconds) {
        limits.time = std::chrono::milliseconds(static_cast<long>(*cli.seconds * 1000.0));
    }
    kivhost::Runner runner(*device, *bus, inbox, *reporter,
                           std::chrono::milliseconds(config.host.interval_ms), limits);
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
