#pragma once

// A route's answer rendered once per published set of snapshots and shared,
// by reference, by every request that reads it until it is sent: a thousand
// clients asking for /metrics cost one rendering and one copy of the body.
// The answers hold ages (seconds since a record, a round, a report), so one
// rendering serves for at most kFreshFor even while no snapshot changes.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/clocks.h"
#include "web/page/live_state.h"

namespace kivhost {

class RenderedAnswer {
public:
    using Render = void (*)(const std::vector<Snapshot>&, const Instant&, std::string&);
    static constexpr std::chrono::seconds kFreshFor{1};

    explicit RenderedAnswer(Render render) : render_(render) {}

    // The answer for `snapshots`: the last rendering when it was made from the
    // very same snapshots less than kFreshFor ago, a new one otherwise.
    // Its age goes by now's monotonic reading.
    std::shared_ptr<const std::string> get(std::vector<Snapshot> snapshots, const Instant& now);

private:
    const Render render_;
    std::mutex mutex_;  // held while rendering, so a second reader waits for it rather than render too
    std::vector<Snapshot> rendered_from_;
    std::chrono::steady_clock::time_point rendered_at_;
    std::shared_ptr<const std::string> body_;
};

}  // namespace kivhost
