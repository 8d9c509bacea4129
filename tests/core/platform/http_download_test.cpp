#include "core/platform/http_get.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::FakeReply;

class HttpDownloadTest : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::FakeUpstream server;
    std::filesystem::path target = home.root() / "download";
    int fd = -1;

    void SetUp() override { fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); }
    void TearDown() override { ::close(fd); }
    http::DownloadRequest request(std::uint64_t maxBytes) {
        return {"http://127.0.0.1:" + std::to_string(server.port()) + "/file", fd, true, std::chrono::seconds(5),
                maxBytes};
    }
};

TEST_F(HttpDownloadTest, BodyGoesToTheFileOnlyForA200) {
    server.enqueue(FakeReply::text(200, std::string(3000, 'z')));
    // download returns the status, and the 3000-byte body fits the cap of exactly 3000.
    EXPECT_EQ(http::download(request(3000)), 200);
    EXPECT_EQ(testing::readAll(target), std::string(3000, 'z'));

    ::ftruncate(fd, 0);
    server.enqueue(FakeReply::text(404, "not here"));
    // A 404 status is still returned, but its body never reaches the file.
    EXPECT_EQ(http::download(request(3000)), 404);
    EXPECT_EQ(testing::readAll(target), "");
}

TEST_F(HttpDownloadTest, BodiesPastTheCapEndTheTransfer) {
    FakeReply declared = FakeReply::text(200, std::string(1000, 'a'));
    // Chunked and never ending: only the cap stops it.
    FakeReply endless;
    endless.streamed = true;
    endless.parts = std::vector<std::string>(50, std::string(100, 'b'));
    // The reply sends fifty 100-byte parts and then hangs, so only the 500-byte cap can end it.
    endless.ending = FakeReply::Ending::hang;
    // A body declared larger than the cap and an endless chunked one must both fail with the same
    // description.
    for (auto& reply : {declared, endless}) {
        server.enqueue(reply);
        try {
            http::download(request(500));
            ADD_FAILURE() << "download succeeded";
        } catch (const http::TransportError& error) {
            EXPECT_STREQ(error.what(), http::responseTooLargeDescription);
        }
        // Neither case writes more than the cap.
        EXPECT_LE(testing::readAll(target).size(), 500u);
    }
}

TEST_F(HttpDownloadTest, FullDiskFailsTheTransfer) {
    ::close(fd);
    // Every write to /dev/full fails with ENOSPC, and download must turn that into a
    // TransportError.
    fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    server.enqueue(FakeReply::text(200, std::string(100, 'a')));
    try {
        http::download(request(1000));
        ADD_FAILURE() << "download succeeded";
    } catch (const http::TransportError& error) {
        // The message joins a fixed prefix with the system's text for the error.
        EXPECT_STREQ(error.what(), "could not write the download: No space left on device");
    }
}

}  // namespace
}  // namespace corvane
