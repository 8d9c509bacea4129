#pragma once
// The harness's signed self-update: reads the feed, resolves its latest release into a status,
// and installs that release once its bytes are proven, through the verified distribution
// install. Everything a caller needs is declared here.
#include "harness/core/distribution/distribution_manager.hpp"
#include "harness/core/distribution/file_manager.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/update/update_artifact_verifier.hpp"
#include "harness/core/update/update_records.hpp"
#include "harness/core/web_download.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wayloft {

// Fetches a whole body. A body longer than `maximumBytes` is cut off one byte past it (the
// transfer stops there), so the caller sees that it was too long without holding more.
class WayloftUpdateDownloading {
public:
    virtual ~WayloftUpdateDownloading() = default;
    virtual std::string data(const std::string& url, std::uint64_t maximumBytes) = 0;
};

class WayloftArchiveExtracting {
public:
    virtual ~WayloftArchiveExtracting() = default;
    virtual void extract(const std::filesystem::path& archive, const std::filesystem::path& destination) = 0;
};

// The web road over https only (redirects too, at most five); file URLs are read from disk.
class CurlUpdateDownloader final : public WayloftUpdateDownloading {
public:
    using Limits = WebDownloadLimits;
    // A file of certificate authorities to trust instead of the system's; tests only.
    CurlUpdateDownloader(Limits limits = {}, std::optional<std::string> certificateAuthorities = {});

    std::string data(const std::string& url, std::uint64_t maximumBytes) override;

private:
    Limits limits_;
    std::optional<std::string> certificateAuthorities_;
};

// "/usr/bin/unzip" keeps links as links; "-n" never asks on standard input.
class UnzipArchiveExtractor final : public WayloftArchiveExtracting {
public:
    static constexpr std::string_view toolPath = "/usr/bin/unzip";

    explicit UnzipArchiveExtractor(std::shared_ptr<CommandRunning> runner) : runner_(std::move(runner)) {}
    void extract(const std::filesystem::path& archive, const std::filesystem::path& destination) override;

private:
    std::shared_ptr<CommandRunning> runner_;
};

class WayloftUpdateManager {
public:
    using CapabilityProvider = std::function<std::optional<CapabilityMap>()>;

    // The feed is read whole; a longer one is refused as an invalid feed.
    static constexpr std::uint64_t kMaximumFeedBytes = 4u << 20;
    // A release announcing a longer archive is refused as invalid metadata.
    static constexpr std::int64_t kMaximumArchiveBytes = std::int64_t{256} << 20;

    // The build setting WLFT_UPDATE_FEED_URL (empty by default: resolution then fails with
    // "Invalid Wayloft update feed URL" before anything is fetched).
    static std::string stableFeedURL();
    // The same folder's "wayloft-versions.json"; nothing reads it. Empty when the stable one is.
    static std::string legacyFeedURL();

    // Without a provider the proxy discovery answers (its capability map, or nothing).
    WayloftUpdateManager(WayloftPaths paths, std::shared_ptr<WayloftFileManager> fm,
                         std::shared_ptr<WayloftUpdateDownloading> downloader,
                         std::shared_ptr<WayloftArchiveExtracting> extractor, std::string feedURL,
                         std::string publicKeyBase64, CapabilityProvider capabilityProvider = nullptr);

    // What the command line and the bridge use: the standard file manager, downloader and
    // extractor, the embedded key and the default provider.
    static WayloftUpdateManager standard(WayloftPaths paths, std::string feedURL);

    // Reads the feed and the distribution status; changes nothing.
    WayloftUpdateStatus check();
    // Installs the latest release when it is newer (or the harness's own version while nothing
    // is managed); returns the distribution status after it, or the one read when nothing was
    // to be done. Throws WayloftError, WayloftUpdateVerificationError, WayloftDecodingError,
    // WayloftFileError and the downloader's errors; a failure leaves the installation as it was.
    WayloftDistributionStatus install(bool adoptExternal);

    const std::string& feedURL() const { return feedURL_; }
    const WayloftDistributionManager& distribution() const { return distribution_; }

private:
    struct ResolvedUpdate {
        WayloftUpdateRelease release;
        WayloftDistributionStatus distribution;
        WayloftUpdateStatus status;
    };

    ResolvedUpdate resolve();
    bool isCompatible(const WayloftUpdateRelease& release) const;
    WayloftDistributionStatus installRelease(const ResolvedUpdate& resolved, bool adoptExternal);
    std::filesystem::path payloadRoot(const std::filesystem::path& extracted) const;
    void rejectSymlinks(const std::filesystem::path& root) const;

    WayloftPaths paths_;
    std::shared_ptr<WayloftFileManager> fm_;
    WayloftDistributionManager distribution_;
    std::shared_ptr<WayloftUpdateDownloading> downloader_;
    std::shared_ptr<WayloftArchiveExtracting> extractor_;
    std::string feedURL_;
    std::string publicKeyBase64_;
    CapabilityProvider capabilityProvider_;
};

// The build settings, alone in their own file so that a test build links its own.
struct WayloftUpdateBuildSettings {
    std::string feedURL;
    std::string publicKeyBase64;
    static WayloftUpdateBuildSettings compiled();
};

}  // namespace wayloft
