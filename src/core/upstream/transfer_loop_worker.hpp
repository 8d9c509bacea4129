#pragma once
// The event-loop driver: a multi handle run by the Asio loop of the thread that starts the
// transfers (see LoopTransfers).
#include <memory>

namespace corvane::UpstreamClient::transfers {

class Worker;

// This thread's loop driver while a LoopTransfers lives on it, else null.
std::shared_ptr<Worker> loopWorkerOfThisThread();

}  // namespace corvane::UpstreamClient::transfers
