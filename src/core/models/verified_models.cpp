/*
 * Checks model ids against a verified list and moves that list between its JSON text, a remote
 * document, a cache file and a bundled file. `decodeDocument` and `encodeDocument` are the only
 * text form. `fetchRemote`, `loadCached` and `saveCache` use them and report failure as an empty
 * list or by doing nothing. The caller picks which source's entries go into a `VerifiedModels` via
 * its constructor. After that, `contains` answers lookups from the id set alone.
 */
#include "core/models/verified_models.hpp"

#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/http_get.hpp"
#include "core/platform/paths.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>

namespace corvane {

namespace {

constexpr std::string_view exacto = ":exacto";
constexpr std::chrono::seconds verifiedListIdleTimeout{60};

}  // namespace

VerifiedModels::VerifiedModels(const std::vector<VerifiedModelEntry>& entries) {
    for (const auto& entry : entries) ids.insert(entry.id);
}

bool VerifiedModels::contains(std::string_view id) const {
    const std::string text(id);
    if (ids.count(text)) return true;
    // Only one suffix is stripped or added: with "m" stored, both "m" and "m:exacto" match. With
    // only "m:exacto" stored, "m" matches too.
    if (text::hasSuffix(text, exacto)) return ids.count(text.substr(0, text.size() - exacto.size())) > 0;
    return ids.count(text + std::string(exacto)) > 0;
}

std::string_view defaultVerifiedModelsBaseURL() { return CORVANE_VERIFIED_MODELS_DEFAULT_URL; }

std::optional<std::string> VerifiedModels::documentURL() {
    std::string base =
        paths::environment("CORVANE_VERIFIED_MODELS_BASE_URL").value_or(std::string(defaultVerifiedModelsBaseURL()));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return std::nullopt;
    return base + std::string(verifiedModelsPath);
}

std::optional<std::vector<VerifiedModelEntry>> VerifiedModels::decodeDocument(std::string_view text) {
    auto document = json::tryParse(text);
    // Any malformed element discards the whole document rather than skipping that element.
    if (!document || !document->is_array()) return std::nullopt;
    std::vector<VerifiedModelEntry> entries;
    for (const auto& element : document->get_array()) {
        if (!element.is_object()) return std::nullopt;
        const auto& object = element.get_object();
        auto id = json::stringMember(object, "id");
        if (!id) return std::nullopt;
        auto note = object.find("note");
        VerifiedModelEntry entry{*id, std::nullopt};
        // A null "note" is treated the same as a missing one.
        if (note != object.end() && !note->value().is_null()) {
            if (!note->value().is_string()) return std::nullopt;
            entry.note = std::string(note->value().get_string());
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string VerifiedModels::encodeDocument(const std::vector<VerifiedModelEntry>& entries) {
    boost::json::array array;
    for (const auto& entry : entries) {
        boost::json::object object;
        object["id"] = entry.id;
        if (entry.note) object["note"] = *entry.note;
        array.emplace_back(std::move(object));
    }
    return json::write(array);
}

std::vector<VerifiedModelEntry> VerifiedModels::fetchRemote(const std::string& url) {
    try {
        http::GetRequest request;
        request.url = url;
        request.followRedirects = true;  // the document carries no credential
        request.idleTimeout = verifiedListIdleTimeout;
        request.maxBodyBytes = maxVerifiedModelsDocumentBytes;
        auto response = http::get(request);
        // Any status other than 200 counts as failure, including other 2xx codes.
        if (response.statusCode != 200) return {};
        return decodeDocument(response.body).value_or(std::vector<VerifiedModelEntry>{});
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<VerifiedModelEntry> VerifiedModels::loadCached(const std::optional<std::filesystem::path>& cacheURL,
                                                           const std::optional<std::filesystem::path>& bundleURL) {
    if (cacheURL) {
        if (auto contents = files::readRegularFile(*cacheURL, maxVerifiedModelsDocumentBytes)) {
            auto entries = decodeDocument(*contents);
            // An empty cached list falls through to the bundle, so a cache that was written empty
            // doesn't hide the bundled entries.
            if (entries && !entries->empty()) return *entries;
        }
    }
    if (bundleURL) {
        if (auto contents = files::readRegularFile(*bundleURL, maxVerifiedModelsDocumentBytes)) {
            // Unlike the cache, a bundle that decodes to an empty list is returned as it is.
            if (auto entries = decodeDocument(*contents)) return *entries;
        }
    }
    return {};
}

void VerifiedModels::saveCache(const std::vector<VerifiedModelEntry>& entries, const std::filesystem::path& url) {
    try {
        // Errors from encoding or writing are swallowed, so callers can't tell whether the cache
        // was saved.
        files::writeAtomically(url, encodeDocument(entries));
    } catch (const std::exception&) {
        // A cache that cannot be written is simply not there next time.
    }
}

}  // namespace corvane
