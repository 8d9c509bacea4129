#include "harness/core/web_download.hpp"

#include "harness/core/distribution/file_manager.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/update/update_records.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>

namespace wayloft {
namespace {

constexpr long kMaximumRedirects = 5;

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The taking side of a transfer: the sink gets at most `limit` bytes, the first failure is kept.
struct Taker {
    const WebDownloadSink& sink;
    std::uint64_t limit;
    std::uint64_t taken = 0;
    bool cut = false;
    std::exception_ptr failure;

    // How much of `bytes` was taken; less than all of it ends the transfer.
    std::size_t take(std::string_view bytes) {
        const std::uint64_t room = limit - taken;
        const std::size_t kept = bytes.size() > room ? static_cast<std::size_t>(room) : bytes.size();
        try {
            if (kept > 0) sink(bytes.substr(0, kept));
        } catch (...) {
            failure = std::current_exception();
            return 0;
        }
        taken += kept;
        if (kept < bytes.size()) cut = true;
        return kept;
    }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
    return static_cast<Taker*>(context)->take(std::string_view(data, size * count));
}

// Through the one reader: a FIFO or a device fails at once instead of waiting.
void readFile(const std::filesystem::path& path, Taker& taker) {
    files::RegularFile file(path, SIZE_MAX);
    file.forEachPiece(
        [&](std::string_view bytes) {
            if (taker.take(bytes) < bytes.size() && taker.failure) std::rethrow_exception(taker.failure);
        },
        static_cast<std::size_t>(std::min<std::uint64_t>(taker.limit, SIZE_MAX)));
}

std::string hostOf(const char* url) {
    std::string host;
    CURLU* parsed = curl_url();
    char* part = nullptr;
    if (parsed && url && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK)
        host = part;
    curl_free(part);
    curl_url_cleanup(parsed);
    return host;
}

std::string seconds(std::chrono::seconds limit) {
    return std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

// What went wrong in one line, naming the host; curl's own sentence for the rarer failures.
std::string failureText(CURLcode result, CURL* handle, const char* errorText, const WebDownload& download) {
    const auto& limits = download.limits;
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string host = hostOf(effective);
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST: return "could not resolve host " + host;
    case CURLE_COULDNT_CONNECT: return "could not connect to " + host;
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0, total = 0;
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total);
        if (connected == 0) return "no connection to " + host + " within " + seconds(limits.connect);
        if (total >= std::chrono::duration_cast<std::chrono::microseconds>(limits.total).count())
            return (download.postBody ? "the answer from " : "the download from ") + host + " took longer than " +
                   seconds(limits.total);
        return "nothing arrived from " + host + " for " + seconds(limits.idle);
    }
    default: return errorText[0] ? errorText : curl_easy_strerror(result);
    }
}

struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

WebDownloadAnswer downloadInto(const WebDownload& download, std::uint64_t maximumBytes, const WebDownloadSink& sink) {
    Taker taker{sink, maximumBytes + 1};
    if (update_url::scheme(download.url) == "file") {
        const auto path = update_url::filePath(download.url);
        if (!path) throw WayloftTransportError("Unsupported file URL: " + download.url);
        readFile(*path, taker);
        return {200, taker.cut};
    }

    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) throw WayloftTransportError("The web client could not be started");
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    const auto& limits = download.limits;
    curl_easy_setopt(handle, CURLOPT_URL, download.url.c_str());
    std::unique_ptr<curl_slist, ListFree> headers;
    for (const auto& line : download.headers) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (!longer) throw WayloftTransportError("The web client could not be started");
        if (!headers) headers.reset(longer);  // the first line starts the list; later ones join it
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (download.postBody) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(download.postBody->size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, download.postBody->data());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, download.protocols.c_str());
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, download.protocols.c_str());
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaximumRedirects);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (download.certificateAuthorities)
        curl_easy_setopt(handle, CURLOPT_CAINFO, download.certificateAuthorities->c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.idle.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.total.count()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &taker);

    const CURLcode result = curl_easy_perform(handle);
    if (taker.failure) std::rethrow_exception(taker.failure);
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && taker.cut))
        throw WayloftTransportError(failureText(result, handle, errorText, download));
    WebDownloadAnswer answer{0, taker.cut};
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

std::string downloadData(const WebDownload& download, std::uint64_t maximumBytes, WebDownloadAnswer& answer) {
    std::string bytes;
    answer = downloadInto(download, maximumBytes, [&](std::string_view piece) { bytes.append(piece); });
    return bytes;
}

WebDownloadAnswer downloadToFile(const WebDownload& download, std::uint64_t maximumBytes,
                                 const std::filesystem::path& file) {
    const Descriptor out{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0) throw WayloftFileError("Could not write", file, errno);
    const WebDownloadAnswer answer = downloadInto(download, maximumBytes, [&](std::string_view piece) {
        while (!piece.empty()) {
            const ssize_t written = ::write(out.fd, piece.data(), piece.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw WayloftFileError("Could not write", file, errno);
            }
            piece.remove_prefix(static_cast<std::size_t>(written));
        }
    });
    return answer;
}

}  // namespace wayloft
