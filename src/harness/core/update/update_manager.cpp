// The manager, its feed resolution and the compatibility test.
#include "harness/core/update/update_manager.hpp"

#include "harness/core/distribution/semantic_version.hpp"
#include "harness/core/error.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/wayloft.hpp"

namespace wayloft {
namespace {

using Ownership = WayloftDistributionStatus::Ownership;
using State = WayloftUpdateStatus::State;

constexpr std::string_view kStableFeedName = "wayloft-versions-v2.json";
// The name legacyFeedURL places in the stable feed's folder.
constexpr std::string_view kLegacyFeedName = "wayloft-versions.json";

// Decimal digits with an optional sign, within range: how a version piece reads as a number.
bool readsAsInteger(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    // The 18-digit cap keeps every accepted text within a signed 64-bit range. For example, "14"
    // and "-3" read as integers, while "", "+" and "2a" do not.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The proxy discovery without the capability requirement: the found program's map, or
// nothing when none runs or it reported none.
WayloftUpdateManager::CapabilityProvider defaultCapabilityProvider(const WayloftPaths& paths) {
    // The runner is shared, so every copy of the returned function uses one ProcessRunner, and the
    // paths are copied into the closure.
    auto runner = std::make_shared<ProcessRunner>();
    return [paths, runner]() -> std::optional<CapabilityMap> {
        const CorvaneClient client(paths, *runner);
        const auto runtime = client.discover(false);
        if (!runtime || !runtime->capabilities) return std::nullopt;
        CapabilityMap map;
        // The reported levels are copied into a plain map keyed by capability name.
        for (const auto& [name, level] : runtime->capabilities->versionMap()) map[name] = level;
        return map;
    };
}

}  // namespace

std::string WayloftUpdateManager::stableFeedURL() { return WayloftUpdateBuildSettings::compiled().feedURL; }

std::string WayloftUpdateManager::legacyFeedURL() {
    std::string stable = stableFeedURL();
    const auto slash = stable.rfind('/');
    if (stable.empty() || slash == std::string::npos) return {};
    return stable.substr(0, slash + 1) + std::string(kLegacyFeedName);
}

// Members are initialised in declaration order, so distribution_ and the default provider see
// paths_ and fm_ after they are filled. Declaring those fields in a different order would hand
// them moved-from values.
WayloftUpdateManager::WayloftUpdateManager(WayloftPaths paths, std::shared_ptr<WayloftFileManager> fm,
                                           std::shared_ptr<WayloftUpdateDownloading> downloader,
                                           std::shared_ptr<WayloftArchiveExtracting> extractor, std::string feedURL,
                                           std::string publicKeyBase64, CapabilityProvider capabilityProvider)
    : paths_(std::move(paths)), fm_(std::move(fm)), distribution_(paths_, fm_), downloader_(std::move(downloader)),
      extractor_(std::move(extractor)), feedURL_(std::move(feedURL)), publicKeyBase64_(std::move(publicKeyBase64)),
      capabilityProvider_(capabilityProvider ? std::move(capabilityProvider) : defaultCapabilityProvider(paths_)) {}

// The key comes from the verifier, not from WayloftUpdateBuildSettings. The downloader uses
// default limits and no certificate file of its own.
WayloftUpdateManager WayloftUpdateManager::standard(WayloftPaths paths, std::string feedURL) {
    return WayloftUpdateManager(std::move(paths), WayloftFileManager::standard(),
                                std::make_shared<CurlUpdateDownloader>(),
                                std::make_shared<UnzipArchiveExtractor>(std::make_shared<ProcessRunner>()),
                                std::move(feedURL), WayloftUpdateArtifactVerifier::marrowbitPublicKeyBase64());
}

// This is the same resolution install uses, so a check and an install judge the feed the same way,
// and a check throws wherever resolve throws.
WayloftUpdateStatus WayloftUpdateManager::check() { return resolve().status; }

WayloftUpdateManager::ResolvedUpdate WayloftUpdateManager::resolve() {
    // 1. Fetch; only a secure web or file feed is read at all.
    if (!update_url::isFeedURL(feedURL_)) throw WayloftError::commandFailed("Invalid Wayloft update feed URL");
    const std::string bytes = downloader_->data(feedURL_, kMaximumFeedBytes);
    // The downloader stops one byte past the cap. 4 << 20 is 4194304, so an oversized feed arrives
    // as 4194305 bytes and is refused here.
    if (bytes.size() > kMaximumFeedBytes) throw WayloftError::commandFailed("Unsupported or invalid Wayloft update feed");

    // 2, 3.
    const WayloftUpdateFeed feed = decodeUpdateFeed(bytes);
    const auto latest = WayloftSemanticVersion::parse(feed.latest);
    // Only schema 1 of the stable channel, with a latest version that parses, is accepted.
    if (feed.schemaVersion != 1 || feed.channel != "stable" || !latest)
        throw WayloftError::commandFailed("Unsupported or invalid Wayloft update feed");

    // 4. By exact text: 1.0.0+a is no release of 1.0.0.
    const WayloftUpdateRelease* chosen = nullptr;
    std::size_t matches = 0;
    // Counting every match instead of stopping at the first also rejects a feed that lists the
    // latest version twice.
    for (const auto& release : feed.releases) {
        if (release.version != feed.latest) continue;
        chosen = &release;
        ++matches;
    }
    if (matches != 1)
        throw WayloftError::commandFailed("Wayloft update feed must contain exactly one release for latest version " +
                                          feed.latest);
    const WayloftUpdateRelease& release = *chosen;

    // 5.
    const auto releaseScheme = update_url::scheme(release.url);
    // An https release always passes. A file release passes only when the feed itself came from a
    // file, so a web feed cannot point at a local file.
    const bool urlPasses =
        releaseScheme == "https" || (update_url::scheme(feedURL_) == "file" && releaseScheme == "file");
    const auto releaseVersion = WayloftSemanticVersion::parse(release.version);
    // The length must be from 1 to 268435456 bytes (256 << 20), and the release version must
    // parse.
    if (!urlPasses || release.length < 1 || release.length > kMaximumArchiveBytes || !releaseVersion)
        throw WayloftError::commandFailed("Wayloft update feed contains invalid release metadata");

    // 6, 7.
    const WayloftDistributionStatus distribution = distribution_.status(processEnvironment());
    // When no current version is recorded, the running harness's own version is compared instead.
    const std::string installedText = distribution.currentVersion.value_or(std::string(Wayloft::version));
    const auto installed = WayloftSemanticVersion::parse(installedText);
    if (!installed) throw WayloftError::commandFailed("Installed Wayloft version is invalid: " + installedText);

    // 8 to 12: incompatibility wins over every state; the flag comes from the order alone.
    WayloftUpdateStatus status;
    // Example: installed 1.3.0 and release 1.2.0, compatible, give updateAvailable false and state
    // ahead; the same pair, incompatible, gives state incompatible.
    status.updateAvailable = *installed < *releaseVersion;
    status.compatible = isCompatible(release);
    if (!status.compatible) status.state = State::incompatible;
    else if (status.updateAvailable) status.state = State::updateAvailable;
    else if (*releaseVersion < *installed) status.state = State::ahead;
    else status.state = State::upToDate;
    status.ownership = distribution.ownership;
    status.installedVersion = installedText;
    status.latestVersion = release.version;
    status.feedURL = feedURL_;
    return {release, distribution, status};
}

bool WayloftUpdateManager::isCompatible(const WayloftUpdateRelease& release) const {
    // "minimum_macos" still has to name a major and a minor; the system comparison has no
    // meaning here and always passes.
    int numbers = 0;
    // Counts the dot-separated pieces that read as integers: "14.2" counts 2 and passes, while
    // "14" counts 1 and fails. The pieces need not be adjacent, so "14.x.2" also counts 2.
    std::string_view rest = release.minimumMacOS;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        if (readsAsInteger(piece)) ++numbers;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (numbers < 2) return false;

    // The provider runs on every call; when it gives no answer, the release is incompatible.
    const auto reported = capabilityProvider_();
    if (!reported) return false;
    for (const auto& [name, minimum] : release.minimumCorvaneCapabilities) {
        const auto found = reported->find(name);
        // A capability the proxy does not report counts as level 0, so only a minimum above 0 can
        // fail on it; a minimum of 2 against a reported 1 also fails.
        const std::int64_t level = found == reported->end() ? 0 : found->second;
        if (level < minimum) return false;
    }
    return true;
}

}  // namespace wayloft
