#pragma once
// The pool a server's blocking side work runs on (heap trims, journal hand-offs). The
// library's own pool, when it can make only some of its threads, waits for ever for the
// ones it made; this one ends them and throws, so a start under a thread limit fails cleanly.
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <thread>
#include <vector>

namespace corvane {

class SideWork : public boost::asio::thread_pool {
public:
    // Throws std::system_error when a thread cannot be made, none left running.
    explicit SideWork(std::size_t threads);
    // Drops what is still queued and ends the threads.
    ~SideWork();
    SideWork(const SideWork&) = delete;
    SideWork& operator=(const SideWork&) = delete;

    // Lets the queued work finish, then ends the threads. Once only.
    void join();

private:
    void endThreads();

    std::vector<std::thread> threads_;
};

}  // namespace corvane
