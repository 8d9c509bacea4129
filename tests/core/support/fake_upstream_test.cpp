/*
 * Exercises the fake HTTP upstream that other tests talk to. Each test makes a TempHome and then a
 * FakeUpstream, queues replies with enqueue, and talks to the fake over loopback. It then checks
 * the bytes that came back and the requests the server recorded. exchange writes one raw request
 * and reads until an error ends the stream. It returns that error too, so a clean close can be
 * told apart from a reset. post frames a chat-completions body with Connection: close and a
 * Content-Length taken from the body's size.
 */
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using namespace corvane::testing;
namespace asio = boost::asio;

// Sends one raw request and reads until the server closes or resets.
std::pair<std::string, boost::system::error_code> exchange(std::uint16_t port, const std::string& request) {
    // Each exchange gets a fresh io_context; only blocking socket calls are used, so it is never
    // run.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    char buffer[4096];
    for (;;) {
        std::size_t count = socket.read_some(asio::buffer(buffer), error);
        // Bytes are appended before the error check, so anything returned together with the final
        // error is kept.
        answer.append(buffer, count);
        if (error) break;
    }
    return {answer, error};
}

std::string post(const std::string& body) {
    // For the body {"model":"m1"} this gives Content-Length: 14.
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(FakeUpstream, RecordsRequestsAndAnswersFromTheQueueThenTheDefault) {
    TempHome home;
    FakeUpstream upstream;
    // The first exchange consumes this queued 429, which leaves the queue empty.
    upstream.enqueue(FakeReply::json(429, "{\"error\":{\"message\":\"slow down\"}}"));
    auto [first, firstError] = exchange(upstream.port(), post("{\"model\":\"m1\"}"));
    EXPECT_NE(first.find("HTTP/1.1 429"), std::string::npos);
    EXPECT_NE(first.find("slow down"), std::string::npos);

    // With nothing queued, the default 200 reply answers, and it carries this request's model
    // value.
    auto [second, secondError] = exchange(upstream.port(), post("{\"model\":\"m2\"}"));
    EXPECT_NE(second.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(second.find("\"model\":\"m2\""), std::string::npos);

    auto recorded = upstream.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].target, "/v1/chat/completions");
    EXPECT_EQ(recorded[0].body, "{\"model\":\"m1\"}");
    // The header is looked up in lower case although it was sent as Content-Type.
    EXPECT_EQ(recorded[1].header("content-type"), "application/json");
}

TEST(FakeUpstream, StreamsChunkedAndResetsWhenAsked) {
    TempHome home;
    FakeUpstream upstream;
    auto reply = FakeReply::eventStream({"data: one", "data: two", "data: three"});
    reply.ending = FakeReply::Ending::reset;
    upstream.enqueue(reply);
    auto [answer, error] = exchange(upstream.port(), post("{\"stream\":true}"));
    EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(answer.find("data: three\n\n"), std::string::npos);
    // The reply is cut off by a reset instead of ending with the zero-length chunk.
    EXPECT_EQ(answer.find("\r\n0\r\n\r\n"), std::string::npos);  // never the final chunk
    EXPECT_EQ(error, asio::error::connection_reset);
}

TEST(FakeUpstream, NoticesAPeerThatLeavesASilentReply) {
    TempHome home;
    FakeUpstream upstream;
    upstream.enqueue(FakeReply::silent());
    {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), upstream.port()});
        asio::write(socket, asio::buffer(post("{}")));
        // Waiting for the recorded request first makes sure the server has read it before the
        // client goes away.
        ASSERT_TRUE(upstream.waitForRequests(1, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(upstream.waitForAbandonedReplies(1, std::chrono::seconds(5)));
}

}  // namespace
