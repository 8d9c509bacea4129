#pragma once
// Running `corvane start` against the fake provider for the end-to-end tests of what a
// proxied request leaves behind (journal, input/output log).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/upstream_provider.hpp"
#include "support/background_process.hpp"
#include "support/http_test_client.hpp"
#include "support/loopback_port.hpp"

namespace corvane::testing {

// True once nothing accepts connections on the loopback port any more (false after ten seconds).
inline bool waitUntilRefused(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!accepted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Provider keys of the machine running the tests stay out of the proxies.
inline std::map<std::string, std::optional<std::string>> withoutProviderKeys() {
    std::map<std::string, std::optional<std::string>> environment;
    for (auto provider : UpstreamProvider::allCases()) {
        if (auto name = provider.secretKey()) environment[std::string(*name)] = std::nullopt;
    }
    return environment;
}

struct StartedProxy {
    std::unique_ptr<BackgroundProcess> process;
    std::uint16_t port = 0;
    std::string firstLine;

    bool running() const {
        return port != 0 && firstLine.starts_with("Corvane running on port " + std::to_string(port) + " ");
    }
};

// `corvane start <arguments> --port 0`, waiting for its announcement line, which names the
// port it bound (check running()). Binding port 0 leaves no window for another test to take it.
inline StartedProxy launchStart(std::vector<std::string> arguments,
                                std::map<std::string, std::optional<std::string>> environment) {
    arguments.insert(arguments.begin(), "start");
    arguments.insert(arguments.end(), {"--port", "0"});
    StartedProxy proxy;
    proxy.process = std::make_unique<BackgroundProcess>(CORVANE_BINARY, arguments, environment);
    proxy.firstLine = proxy.process->firstLine();
    const std::string announcement = "Corvane running on port ";
    if (proxy.firstLine.starts_with(announcement)) {
        proxy.port = static_cast<std::uint16_t>(std::stoi(proxy.firstLine.substr(announcement.size())));
    }
    return proxy;
}

// `corvane start --provider ollama --upstream-url <url> --model fake-model` on a port of its own.
inline StartedProxy startOllamaProxy(const std::string& upstreamURL,
                                     std::map<std::string, std::optional<std::string>> environment = {}) {
    for (auto& [name, value] : withoutProviderKeys()) environment.emplace(name, value);
    return launchStart({"--provider", "ollama", "--upstream-url", upstreamURL, "--model", "fake-model"},
                       std::move(environment));
}

inline const std::string& chatRequestBody() {
    static const std::string body = R"({"model":"fake-model","messages":[{"role":"user","content":"hi"}]})";
    return body;
}

inline const std::string& streamedChatRequestBody() {
    static const std::string body =
        R"({"model":"fake-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    return body;
}

// POST /v1/chat/completions; an empty response (status 0) when none came in time.
inline RawResponse postChat(std::uint16_t port, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    RawConnection connection(port);
    headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
    headers.emplace_back("Content-Type", "application/json");
    connection.send(httpRequest("POST", "/v1/chat/completions", headers, body));
    return connection.readResponse(std::chrono::seconds(20)).value_or(RawResponse{});
}

// The lines of a file without their line feeds (a missing file has none).
inline std::vector<std::string> fileLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace corvane::testing
