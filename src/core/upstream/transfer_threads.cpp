#include "core/upstream/transfer_threads.hpp"

#include <cstdlib>

namespace corvane::UpstreamClient::transfers {

void ThreadWorker::run() {
    while (true) {
        if (!processCommands()) break;
        int running = 0;
        curl_multi_perform(multi_, &running);
        readMessages();
        int wait = enforceDeadlines();
        long curlWait = -1;
        curl_multi_timeout(multi_, &curlWait);
        if (curlWait >= 0) wait = std::min<long>(wait, curlWait);
        curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
    // Leaving for good (process exit).
    dropAll();
}

bool ThreadWorker::processCommands() {
    std::vector<Command> commands;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        commands.swap(commands_);
    }
    for (auto& command : commands) handle(command.action, command.transfer);
    return true;
}

namespace {

Pool* poolInstance = nullptr;

void stopPoolAtExit() {
    if (poolInstance) poolInstance->stop();
}

}  // namespace

Pool& pool() {
    static Pool* instance = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        poolInstance = new Pool();  // lives for the whole process
        // Registered after the TLS library's own exit handler, so it runs first.
        std::atexit(stopPoolAtExit);
        return poolInstance;
    }();
    return *instance;
}

}  // namespace corvane::UpstreamClient::transfers
