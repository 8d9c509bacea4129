#pragma once
// The thread driver (a multi handle on a thread of its own) and the pool of them that serves
// threads without an event loop of their own.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/upstream/transfer_worker.hpp"

namespace corvane::UpstreamClient::transfers {

class ThreadWorker final : public Worker {
public:
    ThreadWorker() : thread_([this] { run(); }) {}

    void submit(Action action, TransferPtr transfer) override {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back({action, std::move(transfer)});
        }
        curl_multi_wakeup(multi_);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    struct Command {
        Action action;
        TransferPtr transfer;
    };

    void run();
    bool processCommands();

    std::mutex mutex_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    std::thread thread_;
};

class Pool {
public:
    // Throws std::system_error when not one thread can be made; fewer than asked for serve.
    Pool() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned count = std::clamp(cores / 4, 1u, 4u);
        for (unsigned index = 0; index < count; ++index) {
            try {
                workers_.push_back(std::make_shared<ThreadWorker>());
            } catch (const std::system_error&) {
                if (workers_.empty()) throw;
                break;
            }
        }
    }

    std::shared_ptr<Worker> next() {
        return workers_[counter_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
    }

    void stop() {
        for (auto& worker : workers_) worker->stop();
    }

private:
    std::vector<std::shared_ptr<ThreadWorker>> workers_;
    std::atomic<std::size_t> counter_{0};
};

// The process's pool, made (with curl's global set-up) on first use.
Pool& pool();

}  // namespace corvane::UpstreamClient::transfers
