#pragma once
// Shared pieces of the end-to-end tests of the request adapters: a `corvane start` for any
// provider pointed at the fake upstream, requests on both entry routes, and the journal event
// of the last request.
#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/format/json.hpp"
#include "core/records/session_report_event.hpp"
#include "core/records/tutor_server_tool_receipt.hpp"
#include "core/secrets/secret_key.hpp"
#include "core/secrets/secrets_provider_factory.hpp"
#include "start_proxy_support.hpp"
#include "support/fake_upstream.hpp"

namespace corvane {

// Readable receipts in failure messages.
inline void PrintTo(const TutorServerToolReceipt& receipt, std::ostream* out) { *out << json::write(receipt.toJson()); }

}  // namespace corvane

namespace corvane::testing {

enum class EntryRoute { chatCompletions, anthropicMessages };

inline const char* routeName(EntryRoute route) {
    return route == EntryRoute::chatCompletions ? "/v1/chat/completions" : "/v1/messages";
}

// `corvane start --provider <provider> --key <test key> --model <model> --prompt-caching <mode>`
// on a port of its own, pointed at the fake upstream. Each proxy gets a configuration folder of its
// own under `home` (one proxy per folder may run); they share the secrets store.
inline StartedProxy startProxyFor(const std::filesystem::path& home, const std::string& provider,
                                  const std::string& upstreamURL, const std::string& model,
                                  const std::string& promptCaching = "auto") {
    static int started = 0;
    std::map<std::string, std::optional<std::string>> environment = withoutProviderKeys();
    environment["XDG_CONFIG_HOME"] = (home / ("proxy-config-" + std::to_string(++started))).string();
    return launchStart({"--provider", provider, "--upstream-url", upstreamURL, "--key", "test-upstream-key", "--model",
                        model, "--prompt-caching", promptCaching},
                       std::move(environment));
}

// A POST to the proxy with the local proxy credential (a proxy with an upstream key asks for
// it); an empty response (status 0) when none came in time.
inline RawResponse postTo(std::uint16_t port, const std::string& target, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (auto credential = SecretsProviderFactory::make()->get(SecretKey::masterKey)) {
        headers.emplace_back("Authorization", "Bearer " + *credential);
    }
    RawConnection connection(port);
    headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
    headers.emplace_back("Content-Type", "application/json");
    connection.send(httpRequest("POST", target, headers, body));
    return connection.readResponse(std::chrono::seconds(60)).value_or(RawResponse{});
}

// A GET with the local proxy credential.
inline RawResponse getFrom(std::uint16_t port, const std::string& target) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", "127.0.0.1:" + std::to_string(port)}};
    if (auto credential = SecretsProviderFactory::make()->get(SecretKey::masterKey)) {
        headers.emplace_back("Authorization", "Bearer " + *credential);
    }
    RawConnection connection(port);
    connection.send(httpRequest("GET", target, headers));
    return connection.readResponse(std::chrono::seconds(60)).value_or(RawResponse{});
}

inline std::string clientBody(EntryRoute route, const std::string& model) {
    if (route == EntryRoute::chatCompletions) {
        return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})";
    }
    return R"({"model":")" + model + R"(","max_tokens":32,"messages":[{"role":"user","content":"hi"}]})";
}

inline std::filesystem::path journalFile() { return std::getenv("CORVANE_SESSION_REPORT_PATH"); }

// The journal event of the request answered last (the proxy writes it before the answer ends).
inline std::optional<SessionReportEvent> lastJournalEvent() {
    const auto lines = fileLines(journalFile());
    if (lines.empty()) return std::nullopt;
    return SessionReportEvent::decodeLine(lines.back());
}

inline std::size_t journalEventCount() { return fileLines(journalFile()).size(); }

inline boost::json::object parsedObject(const std::string& text) {
    auto parsed = json::tryParseObject(text);
    if (!parsed) ADD_FAILURE() << "not a JSON object: " << text;
    return parsed.value_or(boost::json::object{});
}

// The forwarded header list without the fields that differ by body length.
inline HeaderList comparableHeaders(const RecordedRequest& request, const std::string& leaveOut = {}) {
    HeaderList kept;
    for (const auto& [name, value] : request.headers) {
        std::string lowered;
        for (char c : name) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lowered == "content-length" || (!leaveOut.empty() && lowered == leaveOut)) continue;
        kept.emplace_back(lowered, value);
    }
    return kept;
}

}  // namespace corvane::testing
