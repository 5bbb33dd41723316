#include "web/page/answer_cache.h"

namespace kivhost {

std::shared_ptr<const std::string> RenderedAnswer::get(std::vector<Snapshot> snapshots,
                                                       const Instant& now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Held snapshots are compared by identity: one kept here cannot be freed
    // and its address reused by a newer one.
    if (body_ && snapshots == rendered_from_ && now.mono - rendered_at_ < kFreshFor) return body_;
    auto body = std::make_shared<std::string>();
    render_(snapshots, now, *body);
    body_ = std::move(body);
    rendered_from_ = std::move(snapshots);
    rendered_at_ = now.mono;
    return body_;
}

}  // namespace kivhost
