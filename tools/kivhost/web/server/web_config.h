#pragma once

// The web configuration (--web-config FILE): YAML in the layout Prometheus
// exporters read (tls_server_config, basic_auth_users), and the runner's own
// section kivhost_server_config with the server's limits and the Host names
// it answers to. docs/exposing.md.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web/server/http_server.h"
#include "web/server/password_guard.h"

namespace kivhost::web {

struct WebConfig {
    std::optional<TlsSettings> tls;
    std::map<std::string, std::string> users;  // name -> crypt hash
    Limits limits;
    std::vector<std::string> allowed_hosts;
    // After a wrong password, how long the next from that address waits
    // unchecked; doubled with each failure in a row.
    std::chrono::milliseconds failed_password_wait = FailureThrottle::kFirstWait;
    // What is accepted but unsafe (files others may change or read, weak
    // hashes), a line each, for the runner to print.
    std::vector<std::string> warnings;
};

// The largest web configuration read: more is no configuration.
constexpr std::size_t kMaxWebConfigBytes = 1 << 20;
// bcrypt below this cost is accepted with a warning.
constexpr int kLeastBcryptCost = 10;

// Reads and checks the file: every key known, the TLS files readable, every
// hash one crypt can read, the file no larger than kMaxWebConfigBytes. Throws std::invalid_argument with a one-line
// reason that never holds a hash or a password.
WebConfig load_web_config(const std::string& path);

// The same from text; relative file names are taken from `base_dir`.
WebConfig parse_web_config(const std::string& text, const std::string& base_dir);

}  // namespace kivhost::web
