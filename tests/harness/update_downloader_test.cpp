// The update downloader against an HTTPS server on loopback, and over file URLs.
#include "tls_loopback_server.hpp"

#include "harness/core/update/update_manager.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wayloft;
using corvane::testing::TempHome;
using wayloft::testing::TlsLoopbackServer;
using Answer = TlsLoopbackServer::Answer;
using namespace std::chrono_literals;

// Returns "(returned <body>)" on success and otherwise the what() text of any std::exception. The
// default cap is 1000.
std::string failure(WayloftUpdateDownloading& downloader, const std::string& url, std::uint64_t cap = 1000) {
    try {
        return "(returned " + downloader.data(url, cap) + ")";
    } catch (const std::exception& error) {
        return error.what();
    }
}

class UpdateDownloaderTest : public ::testing::Test {
protected:
    TempHome home;
    std::string body = "the archive bytes";
    // /hop/N redirects N more times before answering. /stall promises 100 bytes, sends ten and
    // then holds for 30 seconds. Unknown targets get 500.
    TlsLoopbackServer server{home.root(), [this](const std::string& target) -> Answer {
                                 if (target == "/ok") return {TlsLoopbackServer::response(200, body)};
                                 if (target == "/missing") return {TlsLoopbackServer::response(404, "gone")};
                                 if (target == "/empty") return {TlsLoopbackServer::response(200, "")};
                                 if (target == "/to-http")
                                     return {TlsLoopbackServer::response(
                                         302, "", "Location: http://127.0.0.1:" + std::to_string(server.port()) + "/ok\r\n")};
                                 if (target == "/stall")
                                     return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes.", 30s};
                                 if (target.starts_with("/hop/")) {
                                     const int left = std::stoi(target.substr(5));
                                     if (left == 0) return {TlsLoopbackServer::response(200, "arrived")};
                                     return {TlsLoopbackServer::response(
                                         302, "", "Location: /hop/" + std::to_string(left - 1) + "\r\n")};
                                 }
                                 return {TlsLoopbackServer::response(500, "")};
                             }};
    // Empty options, and only the server's certificate file is trusted.
    CurlUpdateDownloader downloader{{}, server.certificate().string()};
};

TEST_F(UpdateDownloaderTest, AnswersOfTheServer) {
    EXPECT_EQ(failure(downloader, server.url("/ok")), "(returned the archive bytes)");
    EXPECT_EQ(failure(downloader, server.url("/missing")), "Wayloft update server returned HTTP 404");
    EXPECT_EQ(failure(downloader, server.url("/empty")), "Wayloft update server returned an empty response");
    // Five redirects are followed, a sixth is not.
    EXPECT_EQ(failure(downloader, server.url("/hop/5")), "(returned arrived)");
    // /hop/6 needs six redirects, one more than the limit of five.
    EXPECT_EQ(failure(downloader, server.url("/hop/6")), "Maximum (5) redirects followed");
    const int before = server.requests();
    // The server is asked once. The redirect to plain http is refused without a second request.
    EXPECT_NE(failure(downloader, server.url("/to-http")).find("\"http\" not supported"), std::string::npos);
    EXPECT_EQ(server.requests(), before + 1);
}

TEST_F(UpdateDownloaderTest, BodyPastTheCapIsCutOneBytePastIt) {
    body = std::string(1 << 20, 'b');
    // A body longer than the cap comes back as cap + 1 bytes, which lets the caller detect an
    // oversized body. A cap equal to the body size returns the whole body.
    EXPECT_EQ(downloader.data(server.url("/ok"), 100), std::string(101, 'b'));
    EXPECT_EQ(downloader.data(server.url("/ok"), 1 << 20), body);
}

TEST_F(UpdateDownloaderTest, StalledServerEndsAtTheIdleTimeOut) {
    CurlUpdateDownloader impatient{{.idle = 1s}, server.certificate().string()};
    const auto start = std::chrono::steady_clock::now();
    // With an idle limit of one second, the stall fails on that limit rather than waiting for the
    // missing bytes.
    EXPECT_EQ(failure(impatient, server.url("/stall")), "nothing arrived from 127.0.0.1 for 1 second");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // the server would stall for 30
}

TEST_F(UpdateDownloaderTest, CertificatesAreVerified) {
    CurlUpdateDownloader standard;
    // A default-constructed downloader does not trust the test certificate, so the handshake fails
    // before any request is counted.
    EXPECT_NE(failure(standard, server.url("/ok")).find("certificate"), std::string::npos);
    EXPECT_EQ(server.requests(), 0);
    // Only https is spoken.
    EXPECT_NE(failure(downloader, "http://127.0.0.1:" + std::to_string(server.port()) + "/ok").find("http"),
              std::string::npos);
}

TEST_F(UpdateDownloaderTest, FileURLs) {
    const auto file = home.root() / "feed.json";
    corvane::testing::writeRaw(file, "0123456789");
    // The scheme is matched in any case and a localhost host is accepted. The cap + 1 rule holds
    // for files too, so a cap of 4 returns five bytes.
    EXPECT_EQ(downloader.data("file://" + file.string(), 100), "0123456789");
    EXPECT_EQ(downloader.data("FILE://localhost" + file.string(), 4), "01234");
    corvane::testing::writeRaw(file, "");
    // An empty file is an error rather than an empty result.
    EXPECT_EQ(failure(downloader, "file://" + file.string()), "Wayloft update file is empty");
    EXPECT_NE(failure(downloader, "file://" + (home.root() / "missing").string()).find("No such file"),
              std::string::npos);
    EXPECT_NE(failure(downloader, "file://" + home.root().string()).find("it is a folder, not a regular file"), std::string::npos);
}

}  // namespace
