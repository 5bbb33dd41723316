#pragma once

// What keeps password checks from starving the server: accepted credentials
// remembered for a while, so a correct client never waits for a hash, and
// failures slowed per client address, more with every failure. Both are
// bounded and safe to use from any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivhost::web {

// Keys (SHA-256 of what a client sent, with the hash it was checked against)
// accepted or used in the last `lifetime`, so a client that keeps polling
// never waits for a hash again; at `capacity`, the one unused the longest
// gives way.
class AcceptedCredentials {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kDefaultCapacity = 64;
    static constexpr std::chrono::seconds kDefaultLifetime{120};

    explicit AcceptedCredentials(std::size_t capacity = kDefaultCapacity,
                                 std::chrono::seconds lifetime = kDefaultLifetime);
    // Compares against every entry in constant time, whichever matches; a
    // match lives `lifetime` from `now` again.
    bool use(const std::string& key, Clock::time_point now);
    void add(const std::string& key, Clock::time_point now);

private:
    using Key = std::array<unsigned char, 32>;
    struct Entry {
        Key key{};
        Clock::time_point expires;
    };
    static Key digest(const std::string& key);

    const std::size_t capacity_;
    const std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Per client address: after a failed password, how long the next password
// from there waits unchecked (refused at once); the wait doubles with each
// failure in a row, up to kLongestWait, and is forgotten after kForgetAfter
// without failures, or a success once the wait has passed (a success that
// raced a failure, checked while it was queued, forgets nothing).
class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstWait{200};
    static constexpr std::chrono::milliseconds kLongestWait{30000};
    static constexpr std::chrono::minutes kForgetAfter{10};
    static constexpr std::size_t kAddresses = 4096;  // remembered at once

    // `first_wait` zero: failures are never waited out.
    explicit FailureThrottle(std::chrono::milliseconds first_wait = kFirstWait) : first_wait_(first_wait) {}

    // What is left of `peer`'s wait; zero when its next password may be checked.
    std::chrono::milliseconds wait(const std::string& peer, Clock::time_point now) const;
    void failed(const std::string& peer, Clock::time_point now);
    void succeeded(const std::string& peer, Clock::time_point now);

private:
    struct Record {
        int failures = 0;
        Clock::time_point until;  // no check before
        Clock::time_point last;   // the last failure
    };
    void make_room(Clock::time_point now);

    const std::chrono::milliseconds first_wait_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace kivhost::web
