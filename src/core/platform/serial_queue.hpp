#pragma once
// A single worker thread that runs submitted jobs one at a time, in submission
// order. Used for blocking work (file locks, disk writes) that must stay off the
// event-loop threads. The thread starts with the first job; destruction lets the
// queued jobs finish first.
#include <functional>
#include <memory>

namespace corvane {

class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Jobs must not throw; an escaping exception is dropped so that later jobs still run.
    void submit(std::function<void()> job);
    // Blocks until every job submitted before this call has run. Must not be called from a job.
    void drain();
    // True on the queue's own worker thread.
    bool onWorker() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
