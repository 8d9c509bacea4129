#pragma once
// A fake model provider on an ephemeral loopback port. It records every request
// and answers from a queue of scripted replies (or a default chat-completions
// answer): buffered, streamed with pauses, cut by a reset, cleanly truncated,
// slow, or never answering. Tests, the end-to-end driver and the load benchmark
// share it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;

    // First value of a header, names compared in any letter case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

struct FakeReply {
    enum class Ending {
        complete,  // the body ends properly (final chunk or full length)
        reset,     // the socket is reset after the parts (RST, no final chunk)
        hang,      // the body never ends; the connection stays open until the peer leaves
    };

    int status = 200;
    HeaderList headers;              // sent as given (Content-Type included)
    std::vector<std::string> parts;  // body pieces, written in order
    bool streamed = false;           // chunked encoding, each part flushed on its own
    std::chrono::milliseconds delayBeforeHead{0};
    std::chrono::milliseconds pauseBetweenParts{0};
    Ending ending = Ending::complete;
    bool neverAnswer = false;  // reads the request and never answers

    static FakeReply json(int status, std::string body);
    static FakeReply text(int status, std::string body, std::string contentType = "text/plain");
    // Each line is sent as its own event: line + "\n\n".
    static FakeReply eventStream(const std::vector<std::string>& lines,
                                 std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    static FakeReply silent();
};

// Chat-completions bodies and stream lines as providers send them.
std::string chatCompletionBody(const std::string& model, const std::string& content,
                               int promptTokens = 12, int completionTokens = 34);
// "data: {chunk}" with one choice carrying a content delta and an optional finish reason.
std::string chatChunkLine(const std::string& model, const std::string& content,
                          const std::optional<std::string>& finishReason = std::nullopt);
// "data: {chunk}" with empty choices and a usage object.
std::string chatUsageLine(const std::string& model, int promptTokens, int completionTokens);
// A full stream: a chunk per piece, a "stop" chunk, a usage chunk and "data: [DONE]".
std::vector<std::string> chatStreamLines(const std::string& model, const std::vector<std::string>& pieces);

class FakeUpstream {
public:
    // port 0: a free one. A fixed port only inside a private network (private_network.hpp).
    explicit FakeUpstream(unsigned threads = 1, std::uint16_t port = 0);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/v1"
    std::string baseURL() const;

    // The next request gets this reply (first in, first out).
    void enqueue(FakeReply reply);
    // Answers requests when the queue is empty; the default is a chat completion
    // (streamed when the body asks for a stream) echoing the request's model.
    void setFallback(std::function<FakeReply(const RecordedRequest&)> fallback);

    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Replies whose connection the peer closed before the reply ended.
    std::size_t abandonedReplies() const;
    bool waitForAbandonedReplies(std::size_t count, std::chrono::milliseconds timeout) const;

    // Replies written to their end.
    std::size_t completedReplies() const;
    bool waitForCompletedReplies(std::size_t count, std::chrono::milliseconds timeout) const;

    // The default answer for a request (also used by the control endpoint).
    static FakeReply defaultReply(const RecordedRequest& request);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::testing
