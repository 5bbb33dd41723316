/*
 * Remembers accepted credentials only as SHA-256 digests, each with an expiry that every use
 * pushes back, in a list of bounded size. It also keeps a bounded per-address record of password
 * failures whose wait doubles with each failure in a row. Every method takes its object's mutex.
 */
#include "web/server/password_guard.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

namespace kivhost::web {

AcceptedCredentials::AcceptedCredentials(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(std::max<std::size_t>(1, capacity)), lifetime_(lifetime) {}

AcceptedCredentials::Key AcceptedCredentials::digest(const std::string& key) {
    Key out;
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), out.data());
    return out;
}

bool AcceptedCredentials::use(const std::string& key, Clock::time_point now) {
    const Key k = digest(key);
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    // Every entry is compared, with no early exit, so the time taken does not depend on which
    // entry matches; a matching entry that has expired is neither refreshed nor counted.
    for (Entry& e : entries_) {
        const bool live = CRYPTO_memcmp(e.key.data(), k.data(), k.size()) == 0 && now < e.expires;
        if (live) e.expires = now + lifetime_;
        found |= live;
    }
    return found;
}

void AcceptedCredentials::add(const std::string& key, Clock::time_point now) {
    Entry e{digest(key), now + lifetime_};
    std::lock_guard<std::mutex> lock(mutex_);
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.key == e.key; });
    // A new key at capacity replaces the entry expiring first, which is the one unused the
    // longest, since expiry is last use plus lifetime.
    if (same == entries_.end() && entries_.size() >= capacity_) {
        same = std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.expires < b.expires; });
    }
    if (same == entries_.end()) {
        entries_.push_back(e);
    } else {
        *same = e;
    }
}

std::chrono::milliseconds FailureThrottle::wait(const std::string& peer, Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(peer);
    if (found == records_.end() || now >= found->second.until) return std::chrono::milliseconds(0);
    // Rounding up keeps a remaining 0.4 ms from reading as zero.
    return std::chrono::ceil<std::chrono::milliseconds>(found->second.until - now);
}

void FailureThrottle::failed(const std::string& peer, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.size() >= kAddresses && records_.count(peer) == 0) make_room(now);
    Record& r = records_[peer];
    // A failure after more than kForgetAfter of quiet starts the count over at one.
    if (r.failures > 0 && now - r.last > kForgetAfter) r.failures = 0;
    r.failures = std::min(r.failures + 1, 30);
    auto wait = first_wait_;
    // With a 200 ms first wait: failure 1 waits 200 ms, failure 3 waits 800 ms, and failure 9
    // doubles to 51200 ms, which is cut to 30000 ms.
    for (int i = 1; i < r.failures && wait < kLongestWait && wait.count() > 0; ++i) wait *= 2;
    r.until = now + std::min(wait, kLongestWait);
    r.last = now;
}

void FailureThrottle::succeeded(const std::string& peer, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(peer);
    // A success that comes while the wait is still running forgets nothing.
    if (found != records_.end() && now >= found->second.until) records_.erase(found);
}

// Forgotten first: addresses quiet for kForgetAfter; then, if none is, the
// one whose last failure is oldest.
void FailureThrottle::make_room(Clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        it = now - it->second.last > kForgetAfter ? records_.erase(it) : std::next(it);
    }
    // When no record was quiet long enough, the record whose last failure is oldest is dropped.
    if (records_.size() < kAddresses) return;
    records_.erase(std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
    }));
}

}  // namespace kivhost::web
