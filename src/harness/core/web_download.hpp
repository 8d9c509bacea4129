#pragma once
// The one road by which wlft speaks HTTP (the update feed and archives, the engine archive, the
// doctor's probe of the local proxy): libcurl in the process with connect, idle and total time
// limits, a cap on the body, TLS verified, no progress meter, no retries, and one plain line for
// a failure. Request headers stay in memory, so a credential among them never touches the disk.
// File URLs are read from disk without waiting on anything that is no regular file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

// A transfer that failed on the way, said in one line ("could not resolve host example.com").
class WayloftTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WebDownloadLimits {
    std::chrono::seconds connect{20};
    // No byte for this long ends the transfer.
    std::chrono::seconds idle{20};
    std::chrono::seconds total{120};
};

struct WebDownload {
    std::string url;
    // What curl may speak, the redirects' targets included (at most five of them).
    std::string protocols = "https";
    WebDownloadLimits limits;
    // A file of certificate authorities to trust instead of the system's; tests only.
    std::optional<std::string> certificateAuthorities;
    // Sent as a POST with this body instead of a GET; a POST follows no redirect.
    std::optional<std::string> postBody;
    // Request header lines, "Name: value".
    std::vector<std::string> headers;
};

struct WebDownloadAnswer {
    // The HTTP status; 200 for a file read from disk.
    long status = 0;
    // The body went past the cap: the sink took exactly one byte more, then the transfer stopped.
    bool cut = false;
};

// Takes the body piece by piece; may throw, which ends the transfer with that error.
using WebDownloadSink = std::function<void(std::string_view)>;

// Streams the body of `download.url` into `sink`, at most `maximumBytes` + 1 bytes. Throws
// WayloftTransportError for the transfer's failures and WayloftFileError for a file URL's.
WebDownloadAnswer downloadInto(const WebDownload& download, std::uint64_t maximumBytes, const WebDownloadSink& sink);

// The body in memory, cut one byte past `maximumBytes` as above.
std::string downloadData(const WebDownload& download, std::uint64_t maximumBytes, WebDownloadAnswer& answer);

// The body written to `file` (created 0600, replaced when it exists), cut as above.
WebDownloadAnswer downloadToFile(const WebDownload& download, std::uint64_t maximumBytes,
                                 const std::filesystem::path& file);

}  // namespace wayloft
