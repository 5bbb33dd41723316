/*
 * Stands in front of libcurl's curl_easy_setopt, curl_easy_perform and curl_easy_cleanup, and
 * passes every call on to the next definition in the process. While a PostWatch lives on a thread,
 * setopt keeps a thread-local record per handle holding the URL, the post body pointer and its
 * size. perform turns that record into a PostSeen and erases it, tells the start callback, runs
 * the real transfer and gives the outcome to the watcher. A PostWatch installs its thread's
 * callbacks and its destructor restores the ones it found, so watches nest on one thread.
 */
#include "services/post_watch.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <map>

#include <curl/curl.h>

// curl.h may make this a type-checking macro; the function itself is defined here.
#undef curl_easy_setopt

namespace kivhost {

namespace {

// What setopt saw for one handle, kept until curl_easy_perform or curl_easy_cleanup consumes it.
struct Transfer {
    std::string url;
    const char* body = nullptr;
    long body_size = -1;  // -1: up to the first zero byte
    bool post = false;
};

// Point into the innermost live PostWatch of this thread; while they are null the wrappers only
// forward.
thread_local PostWatcher* t_watcher = nullptr;
thread_local PostStart* t_started = nullptr;
thread_local std::map<CURL*, Transfer> t_transfers;

using SetoptFn = CURLcode (*)(CURL*, CURLoption, ...);
using PerformFn = CURLcode (*)(CURL*);

// RTLD_NEXT finds the definition after this object in lookup order, which is libcurl's own; null
// if none is found, and each wrapper handles that case.
template <class Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void note(CURL* handle, CURLoption option, const void* value) {
    // operator[] creates the record on the first noted option, so any pointer option set under a
    // watch makes an entry, even on a handle that never posts.
    Transfer& t = t_transfers[handle];
    if (option == CURLOPT_URL) {
        t.url = value != nullptr ? static_cast<const char*>(value) : "";
    } else if (option == CURLOPT_POSTFIELDS || option == CURLOPT_COPYPOSTFIELDS) {
        // Only the pointer is kept; the bytes are read when curl_easy_perform builds the PostSeen.
        t.body = static_cast<const char*>(value);
        t.post = true;
    }
}

}  // namespace

// The thread's current pointers are saved so the destructor can put back an outer watch.
PostWatch::PostWatch(PostWatcher watcher, PostStart started)
    : watcher_(std::move(watcher)),
      started_(std::move(started)),
      previous_(t_watcher),
      previous_started_(t_started) {
    t_watcher = &watcher_;
    // An empty start function is stored as null, so perform skips the call.
    t_started = started_ ? &started_ : nullptr;
}

PostWatch::~PostWatch() {
    t_watcher = previous_;
    t_started = previous_started_;
    t_transfers.clear();
}

}  // namespace kivhost

using kivhost::t_started;
using kivhost::t_transfers;
using kivhost::t_watcher;

// Each option takes exactly one argument, whose kind its number tells.
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    // Looked up once, on the first call, and shared by every thread.
    static const auto next = kivhost::next_definition<kivhost::SetoptFn>("curl_easy_setopt");
    if (next == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    // Option numbers fall in ascending ranges by argument kind (long, object pointer, function
    // pointer, curl_off_t, blob), so comparing with each range's base picks the va_arg type that
    // matches what the caller passed.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        const long value = va_arg(args, long);
        // A negative size is stored as is, and the body is then read up to its first zero byte.
        if (t_watcher != nullptr && option == CURLOPT_POSTFIELDSIZE) {
            t_transfers[handle].body_size = value;
        }
        result = next(handle, option, value);
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        void* value = va_arg(args, void*);
        if (t_watcher != nullptr) kivhost::note(handle, option, value);
        result = next(handle, option, value);
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        // The function pointer is read and passed on as one generic function-pointer type.
        result = next(handle, option, va_arg(args, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = next(handle, option, va_arg(args, curl_off_t));
    } else {
        result = next(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

extern "C" CURLcode curl_easy_perform(CURL* handle) {
    static const auto next = kivhost::next_definition<kivhost::PerformFn>("curl_easy_perform");
    if (next == nullptr) return CURLE_FAILED_INIT;
    // Threads without a watcher and handles with no record go straight through.
    if (t_watcher == nullptr) return next(handle);
    const auto found = t_transfers.find(handle);
    if (found == t_transfers.end()) return next(handle);
    // The record is erased, so a later post on this handle starts from fresh options.
    if (!found->second.post) {
        t_transfers.erase(found);
        return next(handle);
    }

    kivhost::PostSeen seen;
    const kivhost::Transfer& t = found->second;
    seen.url = t.url;
    if (t.body != nullptr) {
        // With the body "hello world" and a size of 5, the body is "hello"; with a size of -1, the
        // body is read up to the first zero byte.
        seen.body = t.body_size >= 0 ? std::string(t.body, static_cast<std::size_t>(t.body_size))
                                     : std::string(t.body);
    }
    // Once the record is erased, a second perform on the same handle is watched only if setopt is
    // called again before it.
    t_transfers.erase(found);
    // Called before the transfer, because the transfer may block for a long time.
    if (t_started != nullptr) (*t_started)(seen.url);
    const CURLcode result = next(handle);
    seen.curl_code = static_cast<int>(result);
    long status = 0;
    // http_status stays 0 when getinfo fails.
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) seen.http_status = status;
    (*t_watcher)(seen);
    return result;
}

// A handle's address may be handed out again once it is gone.
extern "C" void curl_easy_cleanup(CURL* handle) {
    using CleanupFn = void (*)(CURL*);
    static const auto next = kivhost::next_definition<CleanupFn>("curl_easy_cleanup");
    // Erased whether or not a watch is active, and before the real cleanup, so a new handle at the
    // same address starts with no record.
    t_transfers.erase(handle);
    if (next != nullptr) next(handle);
}
