#include "core/platform/serial_queue.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane {

// Shared between the owner and the worker, so a worker that outlives a queue
// destroyed from inside a job still has valid state to finish with.
struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    // A caller runs the queue itself because no worker thread could be made.
    bool runningInline = false;
    std::thread worker;
    std::thread::id workerId;

    static void run(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty()) return;  // stopping and nothing left
            state->runQueued(lock);
        }
    }

    // Runs the queued jobs in order until none is left; `lock` holds the mutex between jobs.
    void runQueued(std::unique_lock<std::mutex>& lock) {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A failing job must not stop the ones queued behind it.
            }
            job = nullptr;
            lock.lock();
        }
    }
};

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue() {
    std::thread worker;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        worker = std::move(state_->worker);
    }
    state_->wake.notify_all();
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();  // destroyed by one of its own jobs: it finishes the queue on its own
    } else {
        worker.join();
    }
}

void SerialQueue::submit(std::function<void()> job) {
    {
        std::unique_lock lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (!state_->worker.joinable()) {
            try {
                state_->worker = std::thread(&State::run, state_);
                state_->workerId = state_->worker.get_id();
            } catch (const std::system_error&) {
                // No thread to spare (a process limit): the caller runs the queue, in order, and
                // one that finds another caller doing so leaves its job to that one.
                if (state_->runningInline) return;
                state_->runningInline = true;
                state_->runQueued(lock);
                state_->runningInline = false;
                return;
            }
        }
    }
    state_->wake.notify_one();
}

void SerialQueue::drain() {
    std::promise<void> done;
    auto finished = done.get_future();
    submit([&done] { done.set_value(); });
    finished.wait();
}

bool SerialQueue::onWorker() const {
    std::lock_guard lock(state_->mutex);
    return state_->workerId == std::this_thread::get_id();
}

}  // namespace corvane
