#pragma once

// Which connections are open from which client address, and which of them
// are idle, in the order they became so: at a cap, the oldest idle connection
// (of that address, or of all) gives way to the new one, so that one client
// holding many kept-alive connections cannot lock every other out, and a
// client behind a shared address still gets in. Event thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace kivhost::web {

class ConnectionCaps {
public:
    void opened(uint64_t id, const std::string& peer);
    void closed(uint64_t id);
    // Idle: waiting for a request of which no byte has come.
    void set_idle(uint64_t id, bool idle);

    std::size_t open() const { return conns_.size(); }
    std::size_t open_from(const std::string& peer) const;
    // The connection idle the longest, of `peer` when given; 0 when none is idle.
    uint64_t oldest_idle(const std::string* peer = nullptr) const;

private:
    using Order = std::map<uint64_t, uint64_t>;  // when it became idle -> id
    struct Entry {
        std::string peer;
        uint64_t idle_since = 0;  // 0: busy
    };
    struct Peer {
        std::size_t open = 0;
        Order idle;
    };
    std::unordered_map<uint64_t, Entry> conns_;
    std::unordered_map<std::string, Peer> peers_;
    Order idle_;
    uint64_t next_idle_ = 1;
};

}  // namespace kivhost::web
