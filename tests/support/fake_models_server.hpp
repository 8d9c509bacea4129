#pragma once
// A tiny blocking "/models" server on an ephemeral loopback port: one connection at a
// time, each request answered from a script (status, body, redirect) and then closed.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

struct ModelsReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type is added when absent

    static ModelsReply json(std::string body, int status = 200);
    static ModelsReply redirect(std::string location, int status = 301);
    // {"object":"list","data":[{"id":...},...]}
    static ModelsReply listing(const std::vector<std::string>& ids);
};

struct ModelsRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(const std::string& name) const;  // any letter case
};

class FakeModelsServer {
public:
    FakeModelsServer();
    ~FakeModelsServer();
    FakeModelsServer(const FakeModelsServer&) = delete;
    FakeModelsServer& operator=(const FakeModelsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/v1"
    std::string baseURL() const;

    // Every request gets this reply until it is changed.
    void setReply(ModelsReply reply);
    // Requests for exactly this target get this reply instead (others get the common one).
    void setReplyFor(std::string target, ModelsReply reply);
    std::size_t requestCount() const;
    std::vector<ModelsRequest> requests() const;

private:
    void serve();
    void handle(int client);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    ModelsReply reply_;
    std::vector<std::pair<std::string, ModelsReply>> targetReplies_;
    std::vector<ModelsRequest> requests_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::testing
