#pragma once
// A relay on loopback that passes every connection on to another port unchanged and notes when
// the first one came: a test sees when a program first asked the server behind it.
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace wayloft::testing {

class WatchedRelay {
public:
    // Listens on an ephemeral loopback port; throws when it cannot.
    explicit WatchedRelay(int target);
    ~WatchedRelay();
    WatchedRelay(const WatchedRelay&) = delete;
    WatchedRelay& operator=(const WatchedRelay&) = delete;

    int port() const { return port_; }
    // When the first connection was taken; nothing while none came.
    std::optional<std::chrono::steady_clock::time_point> firstConnection() const;

private:
    void relay();
    void accept(std::vector<std::pair<int, int>>& links);

    int target_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> first_;
    std::thread thread_;
};

}  // namespace wayloft::testing
