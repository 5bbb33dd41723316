/*
 * Tracks each open connection's client address and phase, the number of connections open per
 * address, and two queues, idle and unfinished, kept both overall and per address. set_phase takes
 * a connection out of its old queue and puts it in the new one under a fresh, increasing sequence
 * number, so the first key in each queue is the connection that entered that phase earliest.
 * give_way reads only those first entries.
 */
#include "web/server/connection_caps.h"

namespace kivhost::web {

void ConnectionCaps::opened(uint64_t id, const std::string& peer, Clock::time_point now) {
    conns_[id].peer = peer;
    ++peers_[peer].open;
    set_phase(id, Phase::Unfinished, now);
}

void ConnectionCaps::closed(uint64_t id) {
    const auto found = conns_.find(id);
    if (found == conns_.end()) return;
    // Setting Busy first removes the connection from every queue before its entry is erased; a
    // Busy phase ignores the time given.
    set_phase(id, Phase::Busy, Clock::time_point());
    const auto peer = peers_.find(found->second.peer);
    if (--peer->second.open == 0) peers_.erase(peer);
    conns_.erase(found);
}

void ConnectionCaps::set_phase(uint64_t id, Phase phase, Clock::time_point now) {
    const auto found = conns_.find(id);
    if (found == conns_.end()) return;
    Entry& e = found->second;
    // Returning here keeps the old sequence number, and so the connection's place in its queue.
    if (phase == e.phase) return;
    Peer& own = peers_[e.peer];
    if (e.phase != Phase::Busy) {
        order_of(e.phase).erase(e.seq);
        order_of(own, e.phase).erase(e.seq);
        e.seq = 0;
    }
    e.phase = phase;
    if (phase != Phase::Busy) {
        e.seq = next_seq_++;
        order_of(phase).emplace(e.seq, Since{now, id});
        order_of(own, phase).emplace(e.seq, Since{now, id});
    }
}

std::size_t ConnectionCaps::open_from(const std::string& peer) const {
    const auto found = peers_.find(peer);
    return found == peers_.end() ? 0 : found->second.open;
}

uint64_t ConnectionCaps::give_way(const std::string* peer, Clock::time_point stalled_before) const {
    const Order* idle = &idle_;
    const Order* unfinished = &unfinished_;
    if (peer != nullptr) {
        const auto found = peers_.find(*peer);
        if (found == peers_.end()) return 0;
        idle = &found->second.idle;
        unfinished = &found->second.unfinished;
    }
    // An unfinished connection is chosen only once it has stalled past stalled_before; before
    // that, the oldest idle one is chosen.
    if (!unfinished->empty() && unfinished->begin()->second.at <= stalled_before) {
        return unfinished->begin()->second.id;
    }
    return idle->empty() ? 0 : idle->begin()->second.id;
}

}  // namespace kivhost::web
