#include "core/platform/loopback.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(LoopbackTest, HostSpellings) {
    for (std::string_view host : {"localhost", "LocalHost", "LOCALHOST", "[::1]", "::1", "0:0:0:0:0:0:0:1",
                                  "[0:0:0:0:0:0:0:1]", "127.0.0.1", "127.0.0.0", "127.1.2.3", "127.255.255.255"}) {
        EXPECT_TRUE(isLocalhostHost(host)) << host;
    }
    for (std::string_view host :
         {"127.0.0.1.", "localhost.", "127.0.1", "127.00.0.1", "127.0.0.01", "127.0.0.256", "127.-1.0.1",
          "127.+1.0.1", "127.0.0.1a", "127.0.0.x", "0.0.0.0", "::", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]",
          " localhost", "localhost ", "[[::1]]", "128.0.0.1", "127..0.1", "127.0.0.1.1", "", "[]",
          "localhost.example.com", "0000:0000:0000:0000:0000:0000:0000:0001", "127.0.0.1000"}) {
        EXPECT_FALSE(isLocalhostHost(host)) << host;
    }
}

TEST(LoopbackTest, URLs) {
    for (std::string_view url : {"http://127.0.0.1:4000/v1", "https://localhost/v1", "http://[::1]:1234/v1",
                                 "http://user:pass@127.0.0.2:80/x?q=1#f", "HTTP://LOCALHOST:8000"}) {
        EXPECT_TRUE(isLocalhostURL(url)) << url;
    }
    for (std::string_view url : {"127.0.0.1:4000/v1", "localhost:4000", "", "file:///tmp/x", "http://example.com",
                                 "http://localhost.example.com/v1", " http://localhost/", "http://[::ffff:127.0.0.1]/",
                                 "http://%zz/"}) {
        EXPECT_FALSE(isLocalhostURL(url)) << url;
    }
}

}  // namespace
}  // namespace corvane
