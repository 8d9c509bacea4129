/*
 * Loads and stores the Tutor settings file and builds the request header value from it. load()
 * reads the file, turns a shape that will not decode into one error naming only the path, and
 * validates the result. save() validates before anything touches the disk. requestHeaderValue()
 * goes through load() and then headerValue(), which writes the envelope as compact JSON and
 * encodes that text as unpadded base64url.
 */
#include "harness/core/tutor/tutor_manager.hpp"

#include "harness/core/any_json.hpp"
#include "harness/core/atomic_file.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"

namespace wayloft {
namespace {

// The settings file's own form: indented, sorted, slashes as they are.
constexpr JSONWriteOptions kStoredJSON{.pretty = true, .sortedKeys = true, .escapeSlashes = false};
// The header form is one line with no indentation, and its keys are sorted so the same settings
// always give the same text.
constexpr JSONWriteOptions kEnvelopeJSON{.pretty = false, .sortedKeys = true, .escapeSlashes = false};

std::string base64URLWithoutPadding(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 0x3F];
    }
    // One or two bytes remain, giving two or three symbols and no '='; for the single byte "M"
    // (0x4D), n is 0x4D0000, whose symbols 19 and 16 give "TQ".
    if (std::size_t left = bytes.size() - i) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 0x3F];
        out += alphabet[(n >> 12) & 0x3F];
        if (left == 2) out += alphabet[(n >> 6) & 0x3F];
    }
    return out;
}

}  // namespace

WayloftTutorConfiguration WayloftTutorManager::load() const {
    const auto path = paths_.tutorConfiguration();
    // A missing file, a dangling link too, holds the defaults.
    const auto text = files::readFileIfPresent(path, files::kStateFileBytes);
    // The defaults also go through validated(), so every path out of load() has passed the same
    // checks.
    if (!text) return WayloftTutorConfiguration{}.validated();

    WayloftTutorConfiguration configuration;
    // Text that is not JSON says why; JSON of the wrong shape names the file alone.
    const boost::json::value document = parseJSONFile(*text, path);
    try {
        configuration = WayloftTutorConfiguration::decode(document);
    } catch (const std::exception&) {
        throw WayloftError::invalidJSON(path.string());
    }
    return configuration.validated();
}

void WayloftTutorManager::save(const WayloftTutorConfiguration& configuration) const {
    // Validated first so that out-of-range settings throw before any folder or file is created;
    // the returned reference is not needed.
    configuration.validated();
    createPrivateDirectories(paths_.config());
    writeFileAtomically(paths_.tutorConfiguration(), writeJSON(toJSON(configuration), kStoredJSON), 0600);
}

std::optional<std::string> WayloftTutorManager::requestHeaderValue() const {
    auto configuration = load();
    if (!configuration.enabled) return std::nullopt;
    return headerValue(configuration);
}

std::string WayloftTutorManager::headerValue(const WayloftTutorConfiguration& configuration) {
    return base64URLWithoutPadding(writeJSON(toJSON(WayloftTutorEnvelope::from(configuration)), kEnvelopeJSON));
}

}  // namespace wayloft
