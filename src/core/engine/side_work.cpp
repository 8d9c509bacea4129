#include "core/engine/side_work.hpp"

namespace corvane {

// The base makes no thread of its own; each of ours serves it until it is stopped or joined.
SideWork::SideWork(std::size_t threads) : boost::asio::thread_pool(0) {
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { attach(); });
    } catch (...) {
        stop();
        endThreads();
        throw;
    }
}

SideWork::~SideWork() {
    stop();
    endThreads();
}

void SideWork::join() {
    // Without the outstanding work the base began with, the threads return once the queue is empty.
    wait();
    endThreads();
}

void SideWork::endThreads() {
    for (auto& thread : threads_) {
        if (!thread.joinable()) continue;
        // Ended from one of its own jobs: that thread finishes by itself.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
}

}  // namespace corvane
