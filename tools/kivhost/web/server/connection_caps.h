#pragma once

// Which connections are open from which client address, and what each is
// doing: at a cap, a connection that has not finished its request head (or
// its TLS handshake) within a grace time gives way first, the one stalled the
// longest first; then the connection idle the longest (kept alive, waiting
// for a request of which no byte has come). So one client holding many
// half-sent or kept-alive connections cannot lock every other out, and a
// client behind a shared address still gets in. Event thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace kivhost::web {

class ConnectionCaps {
public:
    using Clock = std::chrono::steady_clock;
    // Busy: a request being answered, or the last answer's close.
    // Idle: served, waiting for a request of which no byte has come.
    // Unfinished: a handshake or request head begun and not yet complete
    // (a new connection is unfinished from its start).
    enum class Phase { Busy, Idle, Unfinished };

    // A new connection, unfinished from `now`.
    void opened(uint64_t id, const std::string& peer, Clock::time_point now);
    void closed(uint64_t id);
    // Changing to the phase it is already in keeps the time it entered it.
    void set_phase(uint64_t id, Phase phase, Clock::time_point now);

    std::size_t open() const { return conns_.size(); }
    std::size_t open_from(const std::string& peer) const;
    // The connection that should give way for a new one (of `peer` when
    // given): the one unfinished the longest, if that began at or before
    // `stalled_before`; else the one idle the longest; 0 when neither.
    uint64_t give_way(const std::string* peer, Clock::time_point stalled_before) const;

private:
    struct Since {
        Clock::time_point at;
        uint64_t id = 0;
    };
    using Order = std::map<uint64_t, Since>;  // entry order (so time order) -> connection
    struct Entry {
        std::string peer;
        Phase phase = Phase::Busy;
        uint64_t seq = 0;  // its key in the orders of its phase; 0 when busy
    };
    struct Peer {
        std::size_t open = 0;
        Order idle, unfinished;
    };
    Order& order_of(Peer& p, Phase phase) { return phase == Phase::Idle ? p.idle : p.unfinished; }
    Order& order_of(Phase phase) { return phase == Phase::Idle ? idle_ : unfinished_; }

    std::unordered_map<uint64_t, Entry> conns_;
    std::unordered_map<std::string, Peer> peers_;
    Order idle_, unfinished_;
    uint64_t next_seq_ = 1;
};

}  // namespace kivhost::web
