#pragma once
// Gives freed heap back to the system after large requests: a few requests of several
// megabytes otherwise leave an idle proxy holding their peak for good.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace corvane {

class HeapTrimmer {
public:
    // Request bodies above this size ask for a trim once they are handed on or refused.
    static constexpr std::size_t largeBodyBytes = 1024 * 1024;
    // Trims are at least this far apart; one asked for sooner runs when the interval is over.
    static constexpr std::chrono::milliseconds minimumInterval{1000};

    // Trims on `work` (never on an event loop): at once, or once the interval is over.
    void request(boost::asio::thread_pool& work);

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    bool scheduled_ = false;
};

}  // namespace corvane
