// The feed and archive download, on the harness's one web road, and the archive extractor.
#include "harness/core/update/update_manager.hpp"

#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"

namespace wayloft {

// Limits and the certificate file are stored once and passed on every call, so one downloader
// serves both the feed and the archive.
CurlUpdateDownloader::CurlUpdateDownloader(Limits limits, std::optional<std::string> certificateAuthorities)
    : limits_(limits), certificateAuthorities_(std::move(certificateAuthorities)) {}

// The request names https as its only web scheme. A file URL gives its bytes with no HTTP status,
// so for a file the only check is that it is not empty.
std::string CurlUpdateDownloader::data(const std::string& url, std::uint64_t maximumBytes) {
    WebDownloadAnswer answer;
    std::string bytes = downloadData({url, "https", limits_, certificateAuthorities_}, maximumBytes, answer);
    if (update_url::scheme(url) == "file") {
        if (bytes.empty()) throw WayloftError::commandFailed("Wayloft update file is empty");
        return bytes;
    }
    // Any status outside 200 to 299 fails; for example, a 304 or a 404 ends the update here.
    if (answer.status < 200 || answer.status > 299)
        throw WayloftError::commandFailed("Wayloft update server returned HTTP " + std::to_string(answer.status));
    if (bytes.empty()) throw WayloftError::commandFailed("Wayloft update server returned an empty response");
    return bytes;
}

void UnzipArchiveExtractor::extract(const std::filesystem::path& archive, const std::filesystem::path& destination) {
    // The tool runs with a fixed PATH instead of the caller's, and "-d" puts the entries under the
    // destination. On failure the message uses standard error, or standard output when standard
    // error is empty.
    const CommandResult result =
        runner_->run(std::filesystem::path(toolPath), {"-q", "-n", archive.string(), "-d", destination.string()},
                     Environment{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}});
    if (result.status != 0)
        throw WayloftError::commandFailed("Wayloft update extraction failed: " +
                                          (result.stderr.empty() ? result.stdout : result.stderr));
}

}  // namespace wayloft
