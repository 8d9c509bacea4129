// The feed and archive download: libcurl in the process, or the file itself for a file URL.
#include "harness/core/update/update_manager.hpp"

#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"

#include <curl/curl.h>

#include <memory>

namespace wayloft {
namespace {

constexpr long kMaximumRedirects = 5;

struct Body {
    std::string bytes;
    std::uint64_t limit = 0;
    bool cut = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
    auto& body = *static_cast<Body*>(context);
    const std::size_t length = size * count;
    const std::uint64_t room = body.limit - body.bytes.size();
    if (length > room) {
        // Keep exactly the byte past the cap, then stop the transfer.
        body.bytes.append(data, static_cast<std::size_t>(room));
        body.cut = true;
        return 0;
    }
    body.bytes.append(data, length);
    return length;
}

struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

CurlUpdateDownloader::CurlUpdateDownloader(Limits limits, std::optional<std::string> certificateAuthorities)
    : limits_(limits), certificateAuthorities_(std::move(certificateAuthorities)) {}

std::string CurlUpdateDownloader::data(const std::string& url, std::uint64_t maximumBytes) {
    // One past the cap tells the caller the body was longer.
    const std::uint64_t limit = maximumBytes + 1;
    if (update_url::scheme(url) == "file") {
        const auto path = update_url::filePath(url);
        if (!path) throw WayloftTransportError("Unsupported file URL: " + url);
        std::string bytes = files::readPrefix(*path, limit);
        if (bytes.empty()) throw WayloftError::commandFailed("Wayloft update file is empty");
        return bytes;
    }

    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) throw WayloftTransportError("The web client could not be started");
    char errorText[CURL_ERROR_SIZE] = {};
    Body body{{}, limit, false};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaximumRedirects);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (certificateAuthorities_) curl_easy_setopt(handle, CURLOPT_CAINFO, certificateAuthorities_->c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.idle.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits_.total.count()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);

    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && body.cut))
        throw WayloftTransportError(errorText[0] ? errorText : curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        throw WayloftError::commandFailed("Wayloft update server returned HTTP " + std::to_string(status));
    if (body.bytes.empty()) throw WayloftError::commandFailed("Wayloft update server returned an empty response");
    return std::move(body.bytes);
}

void UnzipArchiveExtractor::extract(const std::filesystem::path& archive, const std::filesystem::path& destination) {
    const CommandResult result =
        runner_->run(std::filesystem::path(toolPath), {"-q", "-n", archive.string(), "-d", destination.string()},
                     Environment{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}});
    if (result.status != 0)
        throw WayloftError::commandFailed("Wayloft update extraction failed: " +
                                          (result.stderr.empty() ? result.stdout : result.stderr));
}

}  // namespace wayloft
