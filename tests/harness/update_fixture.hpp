#pragma once
// Signed update releases for the update tests: zip archives written with libarchive, signed
// with the RFC 8032 test 3 key, and feeds that announce them.
#include "harness/core/update/update_manager.hpp"
#include "support/ed25519_signer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft::testing {

// RFC 8032 section 7.1, test 3: the key the update tests sign with.
inline constexpr std::string_view kTestUpdateSeedHex = corvane::testing::testUpdateSeedHex;
inline constexpr std::string_view kTestUpdatePublicKey = corvane::testing::testUpdatePublicKeyBase64;
// Another key (RFC 8032 test 1).
inline constexpr std::string_view kOtherUpdateSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

using corvane::testing::bytesFromHex;
inline std::string base64(std::string_view bytes) { return corvane::testing::base64Encoded(bytes); }
inline std::string testSignature(std::string_view message, std::string_view seedHex = kTestUpdateSeedHex) {
    return corvane::testing::testUpdateSignatureBase64(message, seedHex);
}

struct ZipEntry {
    enum class Kind { file, directory, symlink };
    std::string name;
    std::string content;  // the link's target for a symlink
    Kind kind = Kind::file;
    unsigned mode = 0644;
};
std::string makeZip(const std::vector<ZipEntry>& entries);
// Every file and folder below `folder`, named `prefix` + its relative path ("" keeps it at the top).
std::vector<ZipEntry> entriesOf(const std::filesystem::path& folder, const std::string& prefix);

// A release of `archive` at `url`, signed with the test key; source release "v" + version and
// the capability map of a made payload.
WayloftUpdateRelease signedRelease(const std::string& archive, const std::string& version, const std::string& url);
// A valid feed whose latest is `release`, plus `others`.
std::string feedText(const WayloftUpdateRelease& release, const std::vector<WayloftUpdateRelease>& others = {});
std::string fileURL(const std::filesystem::path& path);

// The real downloader, remembering every URL it was asked for.
class RecordingDownloader final : public WayloftUpdateDownloading {
public:
    std::string data(const std::string& url, std::uint64_t maximumBytes) override {
        urls.push_back(url);
        return real.data(url, maximumBytes);
    }
    CurlUpdateDownloader real;
    std::vector<std::string> urls;
};

// Entries of the temporary folder whose names begin with "Wayloft-Update-".
std::vector<std::string> workDirectoriesIn(const std::filesystem::path& folder);

}  // namespace wayloft::testing
