#pragma once
// The maker's list of models verified to work well, and its matching rule.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct VerifiedModelEntry {
    std::string id;
    std::optional<std::string> note;
    bool operator==(const VerifiedModelEntry&) const = default;
};

class VerifiedModels {
public:
    VerifiedModels() = default;
    explicit VerifiedModels(const std::vector<VerifiedModelEntry>& entries);

    // The id itself, or the same model with/without ":exacto" (exact, case-sensitive).
    bool contains(std::string_view id) const;
    bool isEmpty() const { return ids.empty(); }

    std::set<std::string> ids;

    // Where the document lives: <base>/corvane/verified-models.json. The base comes from
    // CORVANE_VERIFIED_MODELS_BASE_URL when set, else from the build setting of the same
    // purpose; with neither there is no verified list.
    static std::optional<std::string> documentURL();
    // GET with redirects followed; any failure gives the empty list.
    static std::vector<VerifiedModelEntry> fetchRemote(const std::string& url);
    static std::vector<VerifiedModelEntry> loadCached(const std::optional<std::filesystem::path>& cacheURL,
                                                      const std::optional<std::filesystem::path>& bundleURL);
    static void saveCache(const std::vector<VerifiedModelEntry>& entries, const std::filesystem::path& url);

    // A JSON array of {"id", "note"?}; nothing when the text is unusable as a whole.
    static std::optional<std::vector<VerifiedModelEntry>> decodeDocument(std::string_view text);
    static std::string encodeDocument(const std::vector<VerifiedModelEntry>& entries);
};

inline constexpr std::string_view verifiedModelsPath = "/corvane/verified-models.json";
// The build's default base (CORVANE_VERIFIED_MODELS_DEFAULT_URL at configure time; empty: none).
std::string_view defaultVerifiedModelsBaseURL();
inline constexpr std::size_t maxVerifiedModelsDocumentBytes = 4 * 1024 * 1024;

}  // namespace corvane
