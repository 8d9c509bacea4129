#include "core/engine/heap_trim.hpp"

#include <boost/asio/post.hpp>
#include <malloc.h>
#include <thread>

namespace corvane {

void HeapTrimmer::request(boost::asio::thread_pool& work) {
    {
        std::lock_guard lock(mutex_);
        // One trim waiting covers every request made before it runs.
        if (scheduled_) return;
        scheduled_ = true;
    }
    boost::asio::post(work, [this] {
        std::chrono::steady_clock::time_point due;
        {
            std::lock_guard lock(mutex_);
            due = last_ + minimumInterval;
        }
        // Under a burst the wait is at most the interval, on a side thread.
        std::this_thread::sleep_until(due);
        {
            std::lock_guard lock(mutex_);
            scheduled_ = false;
            last_ = std::chrono::steady_clock::now();
        }
        ::malloc_trim(0);
    });
}

}  // namespace corvane
