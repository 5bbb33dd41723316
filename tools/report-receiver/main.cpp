// report-receiver: the local web service's side of the discharge reports, for
// the demo and the end-to-end tests. Listens on the loopback interface, takes
// form posts to /welcome/discharge/ and prints one line for each: the raw body
// as a JSON line, or with --human what the report says.

#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "kiv_version.h"
#include <httplib.h>
#include <json/json.h>

#include "balancer/discharge.h"
#include "balancer/discharge_form.h"
#include "one_line_errors.h"

namespace {

constexpr int kExitListen = 1;  // the port cannot be listened on
constexpr int kExitUsage = 2;   // the command line cannot be used

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Receives discharge reports on the loopback interface and prints them."};
    app.set_version_flag("--version", KIV_VERSION);
    int port = 0;
    bool human = false;
    app.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--human", human, "print what each report says instead of a JSON line");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli_common::command_line_exit(app, e, "report-receiver", kExitUsage);
    }

    // Signals are taken by the main thread with sigwait, never by a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    httplib::Server server;
    // httplib's default also sets SO_REUSEPORT, which lets a second receiver
    // bind the same port and share its reports: only reuse a TIME_WAIT address.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    std::mutex out_mutex;
    bool discharging = false;
    server.Post(kDischargeReportPath, [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(out_mutex);
        if (human) {
            const discharge_form::Fields f = discharge_form::parse(req.body);
            const bool play = f.play == "1";
            const char* what = play ? (discharging ? "discharge progress" : "discharge start")
                                    : "discharge end";
            discharging = play;
            print_line(std::string("report-receiver: ") + what + ": device " + f.device_id +
                       ", group voltage " + f.reference_volts + " V (" + f.signal_names +
                       " " + f.signal_id + ")");
        } else {
            Json::Value line;
            line["path"] = req.path;
            line["content_type"] = req.get_header_value("Content-Type");
            line["body"] = req.body;
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "";
            builder["emitUTF8"] = true;
            print_line(Json::writeString(builder, line));
        }
        res.set_content("ok", "text/plain");
    });
    server.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (res.status == 404) {
            std::lock_guard<std::mutex> lock(out_mutex);
            std::fprintf(stderr, "report-receiver: unexpected %s %s\n", req.method.c_str(),
                         req.path.c_str());
        }
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::fprintf(stderr, "report-receiver: cannot listen on 127.0.0.1:%d: %s\n", port,
                     port == 0 ? "no free port" : "the port is in use or not allowed");
        return kExitListen;
    }
    print_line("listening: http://127.0.0.1:" + std::to_string(bound));

    std::thread listener([&] { server.listen_after_bind(); });
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    listener.join();
    return 0;
}
