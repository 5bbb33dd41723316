/*
 * Reads and checks the web configuration. load_web_config reads the file with a size cap, warns
 * when other users may write it, and takes the file's folder as the base for relative paths;
 * parse_web_config then loads the text into a libyaml document and walks its three known top-level
 * sections. Every key is checked as it is met: unknown or repeated keys, unreadable files,
 * unusable TLS material, bad hashes and out-of-range numbers or durations throw
 * std::invalid_argument, with the YAML line where one is known, while risky but usable settings
 * only add warnings.
 */
#include "web/server/web_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "web/server/access_rules.h"

namespace kivhost::web {

namespace {

// libyaml counts lines from zero, so one is added; without a node the message stands alone.
[[noreturn]] void fail(const yaml_node_t* at, const std::string& what) {
    if (at == nullptr) throw std::invalid_argument(what);
    throw std::invalid_argument("line " + std::to_string(at->start_mark.line + 1) + ": " + what);
}

// A parsed YAML document, freed with it.
class Document {
public:
    explicit Document(const std::string& text) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        // The parser is deleted before throwing, so the message is built from it first.
        const bool ok = yaml_parser_load(&parser, &doc_) != 0;
        std::string problem;
        if (!ok) {
            problem = "not YAML: " + std::string(parser.problem ? parser.problem : "unreadable") +
                      " at line " + std::to_string(parser.problem_mark.line + 1);
        }
        yaml_parser_delete(&parser);
        if (!ok) throw std::invalid_argument(problem);
    }
    // Copies are deleted so the document is freed exactly once.
    ~Document() { yaml_document_delete(&doc_); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    yaml_node_t* root() { return yaml_document_get_root_node(&doc_); }
    yaml_node_t* node(int id) { return yaml_document_get_node(&doc_, id); }

    static bool is_null(const yaml_node_t* n) {
        if (n == nullptr) return true;
        // Only a plain scalar can be null: a quoted "null" or "" is a string, and a mapping or
        // list is not null.
        if (n->type != YAML_SCALAR_NODE || n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
        const std::string v = scalar_text(n);
        return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
    }
    static std::string scalar_text(const yaml_node_t* n) {
        return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
    }
    static std::string scalar(const yaml_node_t* n, const std::string& what) {
        if (n->type != YAML_SCALAR_NODE) fail(n, what + " must be a single value");
        return scalar_text(n);
    }

    // Each key and value of a mapping, keys unique.
    void each(yaml_node_t* map, const std::string& what,
              const std::function<void(const std::string&, yaml_node_t*)>& f) {
        if (map->type != YAML_MAPPING_NODE) fail(map, what + " must be a mapping");
        // The walk sees every pair as written, so a key seen before is rejected here.
        std::set<std::string> seen;
        for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
            yaml_node_t* key = node(p->key);
            const std::string name = scalar(key, "a key of " + what);
            if (!seen.insert(name).second) fail(key, "\"" + name + "\" given twice in " + what);
            f(name, node(p->value));
        }
    }

private:
    yaml_document_t doc_{};
};

// The file's text, at most kMaxWebConfigBytes; a warning in `warnings` when
// any user may change it.
std::string read_text(const std::string& path, std::vector<std::string>& warnings) {
    // O_NONBLOCK keeps the open from waiting on a special file such as a FIFO with no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::invalid_argument("cannot read it: " + std::string(std::strerror(errno)));
    struct stat st {};
    // fstat on the opened descriptor checks the very file that is then read.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        throw std::invalid_argument("cannot read it: it is a folder, not a file");
    }
    if (st.st_mode & S_IWOTH) {
        warnings.push_back("any user of this machine may change it (and so who gets in): chmod o-w it");
    }
    std::string text;
    char buf[4096];
    // Reading stops once the text passes the cap, so an oversized file is found after at most one
    // chunk beyond kMaxWebConfigBytes, not read to its end.
    while (text.size() <= kMaxWebConfigBytes) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            close(fd);
            throw std::invalid_argument("cannot read it: " + std::string(std::strerror(e)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (text.size() > kMaxWebConfigBytes) {
        // The cap is shown in MiB by shifting out 20 bits.
        throw std::invalid_argument("is larger than " + std::to_string(kMaxWebConfigBytes >> 20) +
                                    " MiB: no web configuration is");
    }
    return text;
}

// The cost of a bcrypt hash ($2a$, $2b$, $2y$), or -1 for another method.
int bcrypt_cost(const std::string& hash) {
    // A hash such as "$2b$12$..." has digits '1' and '2' at 4 and 5, so cost 12; the letter at 2
    // is not checked, and text shorter than 7 or off this shape gives -1.
    if (hash.size() < 7 || hash.compare(0, 2, "$2") != 0 || hash[3] != '$' ||
        !std::isdigit(static_cast<unsigned char>(hash[4])) || !std::isdigit(static_cast<unsigned char>(hash[5]))) {
        return -1;
    }
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

// A file named in the configuration: relative to the configuration's folder,
// and readable now.
std::string readable_file(const yaml_node_t* n, const std::string& key, const std::string& base_dir) {
    std::string path = Document::scalar(n, key);
    if (path.empty()) fail(n, key + " is empty");
    // A relative path joins the base with one slash: base "/etc/k" and "cert.pem" give
    // "/etc/k/cert.pem"; an empty base leaves it relative to the working folder.
    if (path[0] != '/' && !base_dir.empty()) {
        path = base_dir + (base_dir.back() == '/' ? "" : "/") + path;
    }
    // Opened and closed at once only to prove it readable while loading; the value kept is the
    // path.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail(n, "cannot read " + key + " " + path + ": " + std::strerror(errno));
    std::fclose(f);
    return path;
}

bool all_digits(const std::string& s) {
    // An empty string is not digits, so a missing part fails.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits, a fraction if any, and a unit: no sign, no exponent, no spaces.
std::chrono::milliseconds duration(const yaml_node_t* n, const std::string& key) {
    const std::string text = Document::scalar(n, key);
    // The number ends at the first character outside digits and '.': "1.5s" splits into "1.5" and
    // "s", giving 1500ms; "1e3s" leaves unit "e3s" and ".5s" an empty whole part, both refused.
    const std::size_t unit_at = text.find_first_not_of("0123456789.");
    const std::string number = text.substr(0, unit_at);
    const std::string unit = unit_at == std::string::npos ? "" : text.substr(unit_at);
    const std::size_t dot = number.find('.');
    const bool well_formed = dot == std::string::npos
                                 ? all_digits(number)
                                 : all_digits(number.substr(0, dot)) && all_digits(number.substr(dot + 1));
    double ms = -1;
    if (well_formed) {
        const double value = std::strtod(number.c_str(), nullptr);
        // A number without a unit, or with another unit, leaves ms at -1 and so fails below.
        if (unit == "ms") ms = value;
        if (unit == "s") ms = value * 1000;
        if (unit == "m") ms = value * 60000;
    }
    if (!(ms >= 1 && ms <= 3600000)) fail(n, key + " must be a duration from 1ms to 1h such as 5s or 500ms, not " + text);
    // lround rounds halves away from zero: "1.5ms" becomes 2ms.
    return std::chrono::milliseconds(static_cast<long>(std::lround(ms)));
}

long whole(const yaml_node_t* n, const std::string& key, long low, long high) {
    const std::string text = Document::scalar(n, key);
    // Starting below low makes text that is not all digits fail the range check; text longer than
    // 12 digits is refused before std::stol reads it.
    long value = low - 1;
    if (all_digits(text) && text.size() <= 12) value = std::stol(text);
    if (value < low || value > high) {
        fail(n, key + " must be a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not " + text);
    }
    return value;
}

}  // namespace

WebConfig parse_web_config(const std::string& text, const std::string& base_dir) {
    WebConfig out;
    Document doc(text);
    yaml_node_t* root = doc.root();
    if (root == nullptr || Document::is_null(root)) return out;  // empty: plain HTTP, no passwords

    doc.each(root, "the web configuration", [&](const std::string& section, yaml_node_t* value) {
        if (section == "tls_server_config") {
            // A present but empty tls_server_config is an error, unlike the other sections, which
            // may be left empty.
            if (Document::is_null(value)) fail(value, "tls_server_config is empty: it needs cert_file and key_file");
            TlsSettings tls;
            std::string client_auth;
            const yaml_node_t* client_auth_at = nullptr;
            doc.each(value, section, [&](const std::string& key, yaml_node_t* v) {
                if (key == "cert_file") {
                    // Paths are resolved against the base and tested as their keys are met.
                    tls.cert_file = readable_file(v, key, base_dir);
                } else if (key == "key_file") {
                    tls.key_file = readable_file(v, key, base_dir);
                } else if (key == "client_ca_file") {
                    tls.client_ca_file = readable_file(v, key, base_dir);
                } else if (key == "client_auth_type") {
                    client_auth = Document::scalar(v, key);
                    client_auth_at = v;
                } else if (key == "min_version") {
                    const std::string m = Document::scalar(v, key);
                    if (m == "TLS12") {
                        tls.min_version = TlsVersion::Tls12;
                    } else if (m == "TLS13") {
                        tls.min_version = TlsVersion::Tls13;
                    } else {
                        fail(v, "min_version must be TLS12 or TLS13, not " + m);
                    }
                } else {
                    fail(v, "unknown key \"" + key + "\" in tls_server_config");
                }
            });
            // Required keys are checked after the walk, so they may come in any order.
            if (tls.cert_file.empty()) fail(value, "tls_server_config needs cert_file");
            if (tls.key_file.empty()) fail(value, "tls_server_config needs key_file");
            // Clients are always checked when a CA is given; the exporters' own
            // word for that is accepted.
            if (client_auth_at != nullptr &&
                !(client_auth == "RequireAndVerifyClientCert" && !tls.client_ca_file.empty())) {
                // The check runs after the walk, so client_auth_type is judged against
                // client_ca_file wherever either appears.
                fail(client_auth_at, "client_auth_type can only be RequireAndVerifyClientCert, with client_ca_file");
            }
            try {
                // A whole context is built now, so a key that does not match its certificate, or
                // an unusable CA file, fails here with this section's line.
                check_tls_settings(tls);
            } catch (const std::exception& e) {
                fail(value, e.what());
            }
            struct stat key_stat {};
            // If stat fails, the warning is skipped.
            if (stat(tls.key_file.c_str(), &key_stat) == 0 && (key_stat.st_mode & S_IROTH)) {
                out.warnings.push_back("key_file " + tls.key_file +
                                       " is readable by every user of this machine: chmod o-r it");
            }
            out.tls = tls;
        } else if (section == "basic_auth_users") {
            // An empty section leaves no users.
            if (Document::is_null(value)) return;
            doc.each(value, section, [&](const std::string& user, yaml_node_t* v) {
                // Basic credentials separate user from password at ':', so a name holding one
                // could not be matched.
                if (user.empty() || user.find(':') != std::string::npos) {
                    fail(v, "basic_auth_users: a user name may be neither empty nor hold ':'");
                }
                const std::string hash = Document::scalar(v, "the hash of user \"" + user + "\"");
                try {
                    check_password_hash(hash);
                } catch (const std::invalid_argument& e) {
                    fail(v, "basic_auth_users: the hash of user \"" + user + "\" " + e.what());
                }
                // A hash of another method gives -1 and no warning; a weak bcrypt cost is kept but
                // warned about.
                const int cost = bcrypt_cost(hash);
                if (cost >= 0 && cost < kLeastBcryptCost) {
                    out.warnings.push_back("the hash of user \"" + user + "\" is bcrypt at cost " +
                                           std::to_string(cost) + ", quick to guess if the file is copied: make it at cost " +
                                           std::to_string(kLeastBcryptCost) + " or more");
                }
                // each has already refused a name given twice in this mapping.
                out.users[user] = hash;
            });
        } else if (section == "kivhost_server_config") {
            // An empty section keeps every default limit.
            if (Document::is_null(value)) return;
            Limits& l = out.limits;
            doc.each(value, section, [&](const std::string& key, yaml_node_t* v) {
                if (key == "allowed_hosts") {
                    if (v->type != YAML_SEQUENCE_NODE) fail(v, "allowed_hosts must be a list of names");
                    for (yaml_node_item_t* i = v->data.sequence.items.start; i < v->data.sequence.items.top; ++i) {
                        yaml_node_t* item = doc.node(*i);
                        const std::string name = Document::scalar(item, "a name of allowed_hosts");
                        std::string host;
                        int port;
                        // Each name must split into host and port by split_host, but the name is
                        // stored as written.
                        if (!split_host(name, host, port)) fail(item, "allowed_hosts: not a host name: " + name);
                        out.allowed_hosts.push_back(name);
                    }
                } else if (key == "max_connections") {
                    // Numbers are range-checked through whole: here 1 to 100000.
                    l.max_connections = static_cast<int>(whole(v, key, 1, 100000));
                } else if (key == "failed_password_wait") {
                    out.failed_password_wait = duration(v, key);
                } else if (key == "max_connections_per_address") {
                    l.max_connections_per_address = static_cast<int>(whole(v, key, 1, 100000));
                } else if (key == "max_pending_bytes") {
                    // From 65536 to 1 << 30, that is 64 KiB to 1 GiB.
                    l.max_pending_bytes = static_cast<std::size_t>(whole(v, key, 65536, 1L << 30));
                } else if (key == "max_queued_password_checks") {
                    l.max_queued_password_checks = static_cast<std::size_t>(whole(v, key, 1, 1000));
                } else if (key == "max_header_bytes") {
                    // From 1024 to 1 << 20 bytes, that is 1 KiB to 1 MiB.
                    l.max_header_bytes = static_cast<std::size_t>(whole(v, key, 1024, 1 << 20));
                } else if (key == "max_header_count") {
                    l.max_header_count = static_cast<std::size_t>(whole(v, key, 1, 10000));
                } else if (key == "request_head_timeout") {
                    l.head_timeout = duration(v, key);
                } else if (key == "idle_timeout") {
                    l.idle_timeout = duration(v, key);
                } else if (key == "write_timeout") {
                    l.write_timeout = duration(v, key);
                } else {
                    fail(v, "unknown key \"" + key + "\" in kivhost_server_config");
                }
            });
        } else {
            // Any other top-level key fails, so a misspelt section is not passed over unnoticed.
            fail(value, "unknown key \"" + section + "\"");
        }
    });
    return out;
}

WebConfig load_web_config(const std::string& path) {
    std::vector<std::string> warnings;
    const std::string text = read_text(path, warnings);
    const std::size_t slash = path.rfind('/');
    // "web.yml" gives ".", "/web.yml" keeps "/" as its folder, and "a/b/web.yml" gives "a/b".
    const std::string base = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    WebConfig out = parse_web_config(text, base);
    // Warnings about the file itself come before those from its contents.
    out.warnings.insert(out.warnings.begin(), warnings.begin(), warnings.end());
    return out;
}

}  // namespace kivhost::web
