/*
 * Worker threads' side of the server: work and check_passwords take jobs from their queues under
 * jobs_mutex_, step_handshakes takes handshake steps, and each result is pushed under done_mutex_
 * and signalled through wake_, where the event loop's deliver picks it up. A check that passes
 * moves its job onto the ordinary queue, so a request behind a password reaches the handler only
 * after a check thread has let it through.
 */
#include <unistd.h>

#include "web/server/server_impl.h"

namespace kivhost::web {

void HttpServer::Impl::notify() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

void HttpServer::Impl::post(Done done) {
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        // Pushed before notify, so the loop woken by it finds the answer waiting.
        done_.push_back(std::move(done));
    }
    notify();
}

Response HttpServer::Impl::retry_later() const {
    Response r = plain_answer(503);
    r.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return r;
}

// An answer of 400 or more closes its connection, so that a client cannot
// hold connections open with requests that cost it nothing.
HttpServer::Impl::Done HttpServer::Impl::render(const Job& job, Response response) const {
    // A job marked close, or any status of 400 or more, ends the connection after this answer; a
    // HEAD answer carries its head alone.
    const bool close = job.close || response.status >= 400;
    Done d{job.id, serialize_head(response, options_.common_headers, close), nullptr, close};
    if (job.request.method != "HEAD") {
        d.body = response.shared_body ? response.shared_body
                                      : std::make_shared<const std::string>(std::move(response.body));
    }
    return d;
}

bool HttpServer::Impl::take(std::deque<Job>& queue, std::condition_variable& cv, Job& job) {
    std::unique_lock<std::mutex> lock(jobs_mutex_);
    // Once workers_stop_ is set, false is returned even with jobs still queued.
    cv.wait(lock, [&] { return workers_stop_ || !queue.empty(); });
    if (workers_stop_) return false;
    job = std::move(queue.front());
    queue.pop_front();
    return true;
}

void HttpServer::Impl::work() {
    Job job;
    while (take(jobs_, jobs_cv_, job)) {
        Response response;
        try {
            response = handler_(job.request);
        } catch (...) {
            response = plain_answer(500);
        }
        post(render(job, std::move(response)));
    }
}

// One hash at a time, so that wrong passwords take one core at most and the
// answers' workers stay free for the requests already admitted.
void HttpServer::Impl::check_passwords() {
    Job job;
    while (take(checks_, checks_cv_, job)) {
        {
            std::lock_guard<std::mutex> lock(jobs_mutex_);
            // The address's count drops as its check leaves the queue, so queue_check's shares
            // count only checks still waiting.
            const auto from = checks_from_.find(job.peer);
            if (from != checks_from_.end() && --from->second == 0) checks_from_.erase(from);
        }
        std::optional<Response> refusal;
        try {
            refusal = gate_->check(job.request, job.peer);
        } catch (...) {
            refusal = plain_answer(500);
        }
        // A refusal is answered at once; a passed check joins the answer workers' queue.
        if (refusal) {
            post(render(job, std::move(*refusal)));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(jobs_mutex_);
            jobs_.push_back(std::move(job));
        }
        jobs_cv_.notify_one();
    }
}

}  // namespace kivhost::web

namespace kivhost::web {

void HttpServer::Impl::step_handshakes() {
    while (true) {
        Step step;
        {
            std::unique_lock<std::mutex> lock(jobs_mutex_);
            steps_cv_.wait(lock, [&] { return workers_stop_ || !steps_.empty(); });
            if (workers_stop_) return;
            step = steps_.front();
            steps_.pop_front();
        }
        // The handshake step runs outside the lock, so the other threads' queues are not held
        // while it works.
        const IoResult r = tls_accept(step.ssl);
        {
            std::lock_guard<std::mutex> lock(done_mutex_);
            stepped_.push_back(Stepped{step.id, r});
        }
        notify();
    }
}

}  // namespace kivhost::web
