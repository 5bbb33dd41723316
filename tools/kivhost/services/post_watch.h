#pragma once

// What the plug-in posts over HTTP (its discharge reports), seen from the
// host's side. The plug-in takes libcurl from the process that loads it, so
// the runner's executable puts a thin layer in front of the two calls that
// set up and perform a transfer: it notes the address and the body of a post
// and, once the transfer has ended, tells the watcher of the calling thread
// what came of it. Nothing about the transfer changes; threads without a
// watcher are not looked at.

#include <functional>
#include <string>

namespace kivhost {

struct PostSeen {
    std::string url, body;
    int curl_code = 0;     // libcurl's result: 0 when the transfer completed
    long http_status = 0;  // 0 when no HTTP answer came
};

using PostWatcher = std::function<void(const PostSeen&)>;
// Told the address as a post starts (a post may not end for a long time).
using PostStart = std::function<void(const std::string& url)>;

// Watches the posts made on the calling thread while the object lives. Each
// device runs on its own thread, so each sees only its own posts.
class PostWatch {
public:
    explicit PostWatch(PostWatcher watcher, PostStart started = {});
    ~PostWatch();
    PostWatch(const PostWatch&) = delete;
    PostWatch& operator=(const PostWatch&) = delete;

private:
    PostWatcher watcher_;
    PostStart started_;
    PostWatcher* previous_;
    PostStart* previous_started_;
};

}  // namespace kivhost
