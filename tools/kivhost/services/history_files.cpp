#include "services/history_files.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "history_clock.h"

namespace kivhost {

HistoryFiles::HistoryFiles(std::string pattern, std::optional<int> keep_days, WallClock clock,
                           WarnLine warn, HistoryOptions options)
    : pattern_(std::move(pattern)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::time(nullptr); })),
      warn_(warn ? std::move(warn) : WarnLine([](const std::string&) {})),
      mono_(options.mono ? std::move(options.mono) : MonoClock(std::chrono::steady_clock::now)),
      notice_(options.notice ? std::move(options.notice) : HistoryNotice([](EventBody) {})),
      file_(options.file ? std::move(options.file) : std::make_unique<FdRecordFile>()),
      sync_every_(options.sync_every),
      dated_(has_date_placeholder(pattern_)) {
    const std::time_t wall = clock_();
    const auto mono = mono_();
    // Before the first file is made, so that the days found are the stored ones.
    if (dated_ && keep_days) retention_.emplace(pattern_, *keep_days, wall, warn_, notice_);
    path_ = path_for(wall);
    if (const int err = file_->open(path_)) {
        throw std::runtime_error("cannot open history file " + path_ + ": " + std::strerror(err));
    }
    last_sync_ = mono;
}

HistoryFiles::~HistoryFiles() { sync_now(); }

std::string HistoryFiles::path_for(std::time_t wall) const {
    if (!dated_) return pattern_;
    if (kiv_history::before_plausible(wall)) {
        return dated_path(pattern_, kiv_history::kClockNotSetWord);
    }
    return dated_path(pattern_, local_day(wall));
}

void HistoryFiles::sync_now() {
    if (!file_->is_open() || !unsynced_) return;
    if (const int err = file_->sync()) {
        warn_("cannot put history file " + path_ + " on the disk: " + std::strerror(err));
    }
    unsynced_ = false;
}

void HistoryFiles::switch_to(const std::string& path, std::time_t wall,
                             std::chrono::steady_clock::time_point mono) {
    sync_now();
    file_->close();
    path_ = path;
    if (retention_) retention_->run(wall, mono);
    retention_ran_ = true;
}

bool HistoryFiles::failed(const std::string& reason) {
    ++lost_;
    if (!failing_) {
        warn_("cannot write history file " + path_ + ": " + reason +
              "; records are lost until it can be (tried again with each record)");
        failing_ = true;
    }
    notice_(event::HistoryError{path_, reason});
    return false;
}

bool HistoryFiles::append(const void* data, std::size_t length) {
    if (length == 0) return true;
    const std::time_t wall = clock_();
    const auto mono = mono_();
    const std::string target = path_for(wall);
    if (apart_ > 0 && !kiv_history::before_plausible(wall)) {
        const std::string apart = dated_path(pattern_, kiv_history::kClockNotSetWord);
        warn_("the clock is set: the " + std::to_string(apart_) +
              " records stored before it was are in " + apart + ", their times not real");
        notice_(event::HistoryClockNotSet{apart, apart_});
        apart_ = 0;
    }
    if (target != path_) {
        switch_to(target, wall, mono);
    } else if (!retention_ran_) {
        // Not at construction: its events would reach no sink yet.
        if (retention_) retention_->run(wall, mono);
        retention_ran_ = true;
    }
    if (file_->is_open() && !file_->still_named(path_)) {
        warn_("history file " + path_ + " was removed or replaced; it is made again");
        file_->close();
    }
    if (!file_->is_open()) {
        if (const int err = file_->open(path_)) return failed(std::strerror(err));
    }
    if (!write_whole(data, length)) return false;

    unsynced_ = true;
    if (mono - last_sync_ >= sync_every_) {
        last_sync_ = mono;
        unsynced_ = false;
        // The record may be on the disk or not: it is not counted as stored.
        if (const int err = file_->sync()) {
            return failed(std::string("fdatasync: ") + std::strerror(err));
        }
    }
    if (dated_ && kiv_history::before_plausible(wall)) ++apart_;
    if (failing_) {
        warn_("history file " + path_ + " written again after " + std::to_string(lost_) +
              (lost_ == 1 ? " record" : " records") + " lost");
        failing_ = false;
        lost_ = 0;
    }
    return true;
}

bool HistoryFiles::write_whole(const void* data, std::size_t length) {
    long long size = file_->size();
    if (size < 0) return failed(std::strerror(static_cast<int>(-size)));
    // A torn record at the end (a power cut, a short write that could not be
    // cut back) would put every later record out of line.
    if (const long long torn = size % static_cast<long long>(length)) {
        if (const int err = file_->truncate(size - torn)) {
            return failed(std::string("cannot cut a torn record: ") + std::strerror(err));
        }
        warn_("cut " + std::to_string(torn) + " bytes of a torn record from the end of " + path_);
        size -= torn;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < length;) {
        const long long n = file_->write(bytes + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        std::string reason = n < 0 ? std::strerror(static_cast<int>(-n)) : "nothing written";
        if (done > 0) {
            reason += " (after " + std::to_string(done) + " of " + std::to_string(length) +
                      " bytes)";
        }
        // Left torn if this fails too: the next append cuts it first.
        file_->truncate(size);
        return failed(reason);
    }
    return true;
}

}  // namespace kivhost
