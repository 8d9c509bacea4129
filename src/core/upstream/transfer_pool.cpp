/*
 * Starts upstream transfers and returns a handle through which the caller reads or cancels them.
 * Each start builds a Transfer that the handle and a worker share. It picks this thread's loop
 * worker when one exists, otherwise the next pool thread, and submits a start or fail action; from
 * then on the worker drives the transfer. The handles touch only the Transfer's mutex-guarded
 * fields and its atomic flags, and the cancelled flag makes cancel act at most once, even when the
 * destructor calls it again. A streaming transfer whose setup failed gets no worker and begins
 * already finished.
 */
#include "core/upstream/transfer_pool.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "core/upstream/transfer_loop_worker.hpp"
#include "core/upstream/transfer_record.hpp"
#include "core/upstream/transfer_threads.hpp"
#include "core/upstream/transfer_worker.hpp"

namespace corvane::UpstreamClient {
namespace transfers {
namespace {

// The event loop of this thread when it serves transfers itself, else a pool thread.
std::shared_ptr<Worker> workerForThisThread() {
    // Otherwise pool() builds the pool on first use, and next() rotates through its threads in
    // turn.
    if (auto worker = loopWorkerOfThisThread()) return worker;
    return pool().next();
}

// ---- handles ----

class BufferedHandle final : public Exchange {
public:
    explicit BufferedHandle(TransferPtr transfer) : transfer_(std::move(transfer)) {}
    ~BufferedHandle() override { cancel(); }
    void cancel() override {
        // exchange returns the earlier value, so a second cancel, such as the destructor's after
        // an explicit one, stops here.
        if (transfer_->cancelled.exchange(true)) return;
        {
            std::lock_guard lock(transfer_->mutex);
            // Even if the transfer ends just after this check, the worker's cancel only acts on an
            // easy handle that is still active.
            if (transfer_->finished) return;  // nothing left to stop
        }
        transfer_->worker->submit(Worker::Action::cancel, transfer_);
    }

private:
    TransferPtr transfer_;
};

class StreamHandle final : public LineStream {
public:
    explicit StreamHandle(TransferPtr transfer) : transfer_(std::move(transfer)) {}
    ~StreamHandle() override { cancel(); }

    void read(std::function<void(Chunk)> handler) override {
        Chunk chunk;
        bool resume = false;
        {
            std::lock_guard lock(transfer_->mutex);
            // After cancel() only the end is delivered, never a late line.
            if (!transfer_->finished && (transfer_->pending.empty() || transfer_->cancelled)) {
                transfer_->reader = std::move(handler);
                return;
            }
            // swap takes every pending line and leaves pending empty, which is why the byte count
            // drops to zero with it.
            chunk.lines.swap(transfer_->pending);
            transfer_->pendingBytes = 0;
            if (transfer_->finished) {
                chunk.finished = true;
                chunk.error = transfer_->error;
            } else if (transfer_->paused && !transfer_->resumeRequested) {
                transfer_->resumeRequested = true;
                resume = true;
            }
        }
        // The submit and the handler run outside the lock, since the handler may call read again,
        // which takes the same mutex.
        if (resume && transfer_->worker) transfer_->worker->submit(Worker::Action::resume, transfer_);
        runHandler(handler, std::move(chunk));
    }

    void cancel() override {
        if (transfer_->cancelled.exchange(true)) return;
        bool finished;
        {
            std::lock_guard lock(transfer_->mutex);
            finished = transfer_->finished;
        }
        if (finished) return;
        if (transfer_->worker) {
            transfer_->worker->submit(Worker::Action::cancel, transfer_);
            return;
        }
        // Never started: finish here.
        std::function<void(Chunk)> reader;
        Chunk chunk;
        {
            std::lock_guard lock(transfer_->mutex);
            // Checked again under the lock, so only one party marks the transfer finished.
            if (transfer_->finished) return;
            transfer_->finished = true;
            transfer_->error = cancellationError();
            reader = std::move(transfer_->reader);
            transfer_->reader = nullptr;
            chunk.finished = true;
            chunk.error = transfer_->error;
        }
        runHandler(reader, std::move(chunk));
    }

private:
    TransferPtr transfer_;
};

}  // namespace
}  // namespace transfers

std::unique_ptr<Exchange> startBufferedTransfer(std::optional<TransferSetup> setup, std::exception_ptr setupError,
                                                std::function<void(ForwardResult)> done) {
    auto transfer = std::make_shared<transfers::Transfer>(false);
    transfer->done = std::move(done);
    // The worker is chosen before branching because a setup error also goes through it, so done
    // runs on the worker and never inside this call.
    transfer->worker = transfers::workerForThisThread();
    if (setup) {
        transfer->setup = std::move(*setup);
        transfer->worker->submit(transfers::Worker::Action::start, transfer);
    } else {
        transfer->error = setupError;
        transfer->worker->submit(transfers::Worker::Action::fail, transfer);
    }
    return std::make_unique<transfers::BufferedHandle>(std::move(transfer));
}

std::unique_ptr<LineStream> startStreamingTransfer(std::optional<TransferSetup> setup, std::exception_ptr setupError) {
    auto transfer = std::make_shared<transfers::Transfer>(true);
    if (setup) {
        transfer->setup = std::move(*setup);
        transfer->worker = transfers::workerForThisThread();
        transfer->worker->submit(transfers::Worker::Action::start, transfer);
    } else {
        // The first read then returns a single chunk carrying finished and the setup error.
        transfer->finished = true;
        transfer->error = setupError;
    }
    return std::make_unique<transfers::StreamHandle>(std::move(transfer));
}

}  // namespace corvane::UpstreamClient
