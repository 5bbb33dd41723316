/*
 * Keeps each connection's peer and idle stamp, and for each peer an open count and its own idle
 * order, beside one idle order over all connections. An id must go through opened before set_idle
 * or closed mean anything for it. closed clears the idle mark before dropping the entry, so
 * neither order ever holds an id that conns_ lacks.
 */
#include "web/connection_caps.h"

namespace kivhost::web {

void ConnectionCaps::opened(uint64_t id, const std::string& peer) {
    conns_[id].peer = peer;
    ++peers_[peer].open;
}

void ConnectionCaps::closed(uint64_t id) {
    const auto found = conns_.find(id);
    if (found == conns_.end()) return;
    set_idle(id, false);
    const auto peer = peers_.find(found->second.peer);
    if (--peer->second.open == 0) peers_.erase(peer);
    conns_.erase(found);
}

void ConnectionCaps::set_idle(uint64_t id, bool idle) {
    const auto found = conns_.find(id);
    if (found == conns_.end()) return;
    Entry& e = found->second;
    // Asking for the state a connection already has does nothing, so one idle spell never gets two
    // stamps.
    if (idle == (e.idle_since != 0)) return;
    Order& own = peers_[e.peer].idle;
    if (idle) {
        // Stamps only grow from 1, so begin() of either order is the connection idle the longest,
        // and 0 stays free to mean busy.
        e.idle_since = next_idle_++;
        idle_.emplace(e.idle_since, id);
        own.emplace(e.idle_since, id);
    } else {
        idle_.erase(e.idle_since);
        own.erase(e.idle_since);
        e.idle_since = 0;
    }
}

std::size_t ConnectionCaps::open_from(const std::string& peer) const {
    const auto found = peers_.find(peer);
    return found == peers_.end() ? 0 : found->second.open;
}

uint64_t ConnectionCaps::oldest_idle(const std::string* peer) const {
    if (peer == nullptr) return idle_.empty() ? 0 : idle_.begin()->second;
    const auto found = peers_.find(*peer);
    if (found == peers_.end() || found->second.idle.empty()) return 0;
    return found->second.idle.begin()->second;
}

}  // namespace kivhost::web
