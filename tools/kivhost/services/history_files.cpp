#include "services/history_files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "history_clock.h"
#include "line/port_lock.h"

namespace kivhost {

namespace {

constexpr std::size_t kBootIdChars = 8;

// The path with every link and relative part resolved, for messages: the
// file a warning is about, not the name it was reached by.
std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
    return path;
}

std::string size_text(long long bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace

std::string current_boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!std::getline(in, id) || id.size() < kBootIdChars) return "unknown-boot";
    return id.substr(0, kBootIdChars);
}

HistoryFiles::HistoryFiles(std::string pattern, std::optional<int> keep_days, WallClock clock,
                           WarnLine warn, HistoryOptions options)
    : pattern_(std::move(pattern)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::time(nullptr); })),
      warn_(warn ? std::move(warn) : WarnLine([](const std::string&) {})),
      mono_(options.mono ? std::move(options.mono) : MonoClock(std::chrono::steady_clock::now)),
      notice_(options.notice ? std::move(options.notice) : HistoryNotice([](EventBody) {})),
      file_(options.file ? std::move(options.file) : std::make_unique<FdRecordFile>()),
      sync_every_(options.sync_every),
      dated_(has_date_placeholder(pattern_)),
      format_(std::move(options.format)),
      boot_id_(options.boot_id.empty() ? current_boot_id() : std::move(options.boot_id)) {
    const std::time_t wall = clock_();
    const auto mono = mono_();
    // Before the first file is made, so that the days found are the stored ones.
    if (dated_ && keep_days) {
        retention_.emplace(pattern_, *keep_days, wall, warn_,
                           [this](EventBody body) { tell(std::move(body)); });
    }
    path_ = path_for(wall);
    if (const auto why = open_checked(path_)) throw std::runtime_error(*why);
    if (dated_) cut_other_torn_tails();
    last_sync_ = mono;
}

HistoryFiles::~HistoryFiles() {
    if (file_->is_open() && pending_ > 0 && file_->sync() != 0) {
        warn_("cannot put history file " + path_ + " on the disk at the end: " +
              std::to_string(pending_) + " records may be lost");
    }
}

void HistoryFiles::tell(EventBody body) {
    // Before the first record no sink has been added yet: kept until then.
    if (!started_) {
        untold_.push_back(std::move(body));
        return;
    }
    notice_(std::move(body));
}

std::string HistoryFiles::clock_not_set_path() const {
    return dated_path(pattern_, std::string(kiv_history::kClockNotSetWord) + "-" + boot_id_);
}

std::string HistoryFiles::path_for(std::time_t when) const {
    if (!dated_) return pattern_;
    if (kiv_history::before_plausible(when)) return clock_not_set_path();
    return dated_path(pattern_, local_day(when));
}

std::optional<std::string> HistoryFiles::not_ours(const std::string& path) {
    const std::size_t length = format_.length;
    if (length == 0 || !format_.ours) return std::nullopt;
    const long long size = file_->size();
    if (size < 0) return "cannot read history file " + path + ": " + std::strerror(static_cast<int>(-size));
    if (size == 0) return std::nullopt;
    const long long whole = size / static_cast<long long>(length);
    const long long torn = size % static_cast<long long>(length);
    // The last whole record, or the part of the first one.
    const long long at = whole > 0 ? (whole - 1) * static_cast<long long>(length) : 0;
    const std::size_t want = whole > 0 ? length : static_cast<std::size_t>(torn);
    std::vector<unsigned char> bytes(want);
    const long long got = file_->read_at(at, bytes.data(), want);
    if (got < 0) return "cannot read history file " + path + ": " + std::strerror(static_cast<int>(-got));
    if (static_cast<std::size_t>(got) == want && format_.ours(bytes.data(), want)) {
        return std::nullopt;
    }
    std::string what = size_text(size);
    what += torn != 0 ? ", not whole " + std::to_string(length) + "-byte records"
                      : ", " + std::to_string(whole) + " records of " + std::to_string(length) +
                            " bytes";
    return real_path(path) + " is not this device's history (" + what + ", and " +
           (whole > 0 ? "its last record is not the device's" : "they are not a record of the device's") +
           "); it is left as it is and nothing is written to it";
}

std::optional<std::string> HistoryFiles::open_checked(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return "history file " + path + " is a symbolic link (to " + real_path(path) +
                   "); a history is never written through one, nothing is written to it";
        }
        if (!S_ISREG(st.st_mode)) return "history file " + path + " is not a regular file";
    }
    if (const int err = file_->open(path)) {
        if (err == ELOOP) return "history file " + path + " is a symbolic link; nothing is written to it";
        if (err == EINVAL) return "history file " + path + " is not a regular file";
        return "cannot open history file " + path + ": " + std::strerror(err);
    }
    if (const int err = file_->lock()) {
        file_->close();
        if (err == EWOULDBLOCK) {
            const auto holder = lock_holder(path);
            return "history file " + real_path(path) + " is being written by another runner" +
                   (holder ? " (process " + std::to_string(*holder) + ")" : std::string()) +
                   "; give each runner a file of its own";
        }
        return "cannot lock history file " + path + ": " + std::strerror(err);
    }
    if (auto why = not_ours(path)) {
        file_->close();
        return why;
    }
    const long long size = file_->size();
    synced_size_ = size > 0 ? size : 0;
    return std::nullopt;
}

// The history's other files (every date, every boot's clock-not-set file)
// may end in a torn record from a power cut: cut here, since no record will
// ever be appended to a closed day's file to do it, and a reader would trip
// over it. Files that are not the device's, or that another runner holds,
// are left alone.
void HistoryFiles::cut_other_torn_tails() {
    namespace fs = std::filesystem;
    const std::size_t length = format_.length;
    if (length == 0) return;
    const std::size_t at = pattern_.find(kDatePlaceholder);
    const std::size_t slash = pattern_.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (at == std::string::npos || at < name_start) return;
    const std::string dir = name_start == 0 ? "." : pattern_.substr(0, name_start);
    const std::string prefix = pattern_.substr(name_start, at - name_start);
    const std::string suffix = pattern_.substr(at + std::strlen(kDatePlaceholder));
    std::error_code ec;
    std::vector<std::string> paths;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        const std::string middle =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (!day_number(middle) && middle.rfind(kiv_history::kClockNotSetWord, 0) != 0) continue;
        const std::string path = name_start == 0 ? name : dir + name;
        if (path != path_) paths.push_back(path);
    }
    FdRecordFile other;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_size % static_cast<off_t>(length) == 0) continue;
        if (other.open(path) != 0 || other.lock() != 0) {
            other.close();
            continue;
        }
        const long long size = other.size();
        const long long torn = size % static_cast<long long>(length);
        std::vector<unsigned char> bytes(length);
        const long long whole = size / static_cast<long long>(length);
        const long long first = whole > 0 ? (whole - 1) * static_cast<long long>(length) : 0;
        const std::size_t want = whole > 0 ? length : static_cast<std::size_t>(torn);
        const bool ours = !format_.ours ||
                          (other.read_at(first, bytes.data(), want) == static_cast<long long>(want) &&
                           format_.ours(bytes.data(), want));
        if (!ours) {
            warn_(real_path(path) + " is named like this history but is not the device's; left as it is");
        } else if (torn > 0 && other.truncate(size - torn) == 0) {
            other.sync();
            warn_("cut " + size_text(torn) + " of a torn record from the end of " + path);
            tell(event::HistoryCut{path, torn});
        }
        other.close();
    }
}

void HistoryFiles::sync_pending(std::chrono::steady_clock::time_point mono) {
    last_sync_ = mono;
    if (!file_->is_open() || pending_ == 0) return;
    const long records = std::exchange(pending_, 0);
    if (const int err = file_->sync()) {
        // Whatever the page cache still holds of them may never reach the
        // disk: taken back out, so that the file holds what was told stored.
        const bool cut = file_->truncate(synced_size_) == 0;
        const std::string reason =
            std::string("fdatasync: ") + std::strerror(err) + ": the " + std::to_string(records) +
            (records == 1 ? " record" : " records") + " written since the last sync may not be on the disk" +
            (cut ? " and were cut back out" : "");
        file_->close();  // opened and checked again with the next record
        lost_ += records;
        if (!failing_) {
            warn_("cannot put history file " + path_ + " on the disk: " + reason +
                  "; records are lost until it can be (tried again with each record)");
            failing_ = true;
        }
        tell(event::HistoryError{path_, reason, records, true});
        return;
    }
    const long long size = file_->size();
    if (size >= 0) synced_size_ = size;
    tell(event::HistoryStored{path_, records});
}

void HistoryFiles::sync_if_due(std::chrono::steady_clock::time_point mono) {
    if (pending_ > 0 && mono - last_sync_ >= sync_every_) sync_pending(mono);
}

void HistoryFiles::flush() { sync_pending(mono_()); }

void HistoryFiles::switch_to(const std::string& path, std::time_t wall,
                             std::chrono::steady_clock::time_point mono) {
    sync_pending(mono);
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
    tell(event::HistoryError{path_, reason});
    return false;
}

bool HistoryFiles::append(const void* data, std::size_t length) {
    if (length == 0) return true;
    const std::time_t wall = clock_();
    const auto mono = mono_();
    if (!started_) {
        started_ = true;
        for (EventBody& body : untold_) notice_(std::move(body));
        untold_.clear();
    }
    // Filed by when it was taken: a record stored late (after a slow report
    // post) still goes to its own day, and a record of a boot with no clock
    // to that boot's file.
    std::time_t when = wall;
    if (format_.taken) {
        if (const auto taken = format_.taken(static_cast<const unsigned char*>(data), length)) {
            when = *taken;
        }
    }
    const std::string target = path_for(when);
    if (apart_ > 0 && !kiv_history::before_plausible(when)) {
        const std::string apart = clock_not_set_path();
        warn_("the clock is set: the " + std::to_string(apart_) +
              " records stored before it was are in " + apart + ", their times not real");
        tell(event::HistoryClockNotSet{apart, apart_});
        apart_ = 0;
    }
    if (target != path_) {
        switch_to(target, wall, mono);
    } else if (!retention_ran_) {
        if (retention_) retention_->run(wall, mono);
        retention_ran_ = true;
    }
    if (file_->is_open() && !file_->still_named(path_)) {
        warn_("history file " + path_ + " was removed or replaced; it is made again");
        file_->close();
    }
    if (!file_->is_open()) {
        if (const auto why = open_checked(path_)) return failed(*why);
    }
    if (!write_whole(data, length)) {
        // The records before it still have their sync due: a file system
        // that refuses every write must not hold their loss back to the stop.
        sync_if_due(mono);
        return false;
    }
    // Told before the sync that may follow, so that a reader of the events
    // knows every record a history_stored or a lost sync counts.
    tell(event::History{static_cast<int>(length), path_});

    ++pending_;
    if (dated_ && kiv_history::before_plausible(when)) ++apart_;
    if (failing_) {
        warn_("history file " + path_ + " written again after " + std::to_string(lost_) +
              (lost_ == 1 ? " record" : " records") + " lost");
        failing_ = false;
        lost_ = 0;
    }
    sync_if_due(mono);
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
        warn_("cut " + size_text(torn) + " of a torn record from the end of " + path_);
        tell(event::HistoryCut{path_, torn});
        size -= torn;
        if (synced_size_ > size) synced_size_ = size;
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
