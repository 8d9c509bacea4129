/*
 * Reads, checks and writes the navigator settings file and offers two thin entry points into the
 * continuity store. Decoding throws std::invalid_argument on a wrong shape, while validate throws
 * a command failure with one fixed message when a value is out of range. save validates before
 * creating the folder and replacing the file, so settings that fail validation are never written.
 * BearingsSession builds a fresh ProcessRunner and store for each call.
 */
#include "harness/core/continuity/navigator.hpp"

#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/continuity/thread_provenance.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/private_files.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace wayloft {

std::filesystem::path NavigatorConfiguration::file(const WayloftPaths& paths) {
    return paths.config() / "navigator.json";
}

void NavigatorConfiguration::validate() const {
    // Example: schema 1, mode "active" and 2048 tokens pass; 127 or 16385 tokens, or any other
    // mode, fail.
    bool valid = schemaVersion == 1 && (mode == "active" || mode == "model") && maxOutputTokens >= 128 &&
                 maxOutputTokens <= 16384;
    // Only model mode needs a non-empty provider and model; active mode ignores them.
    if (valid && mode == "model")
        valid = provider && !provider->empty() && model && !model->empty();
    if (!valid) throw WayloftError::commandFailed(std::string(kValidationMessage));
}

boost::json::value toJSON(const NavigatorConfiguration& configuration) {
    boost::json::object object{
        {"schema_version", configuration.schemaVersion},
        {"mode", configuration.mode},
        {"max_output_tokens", configuration.maxOutputTokens},
    };
    if (configuration.provider) object["provider"] = *configuration.provider;
    if (configuration.model) object["model"] = *configuration.model;
    return object;
}

NavigatorConfiguration decodeNavigatorConfiguration(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) throw std::invalid_argument("The navigator settings are not a JSON object");
    // A missing, fractional or out-of-range number throws, while 3.0 is accepted as 3 through
    // integerOf.
    auto integer = [&](std::string_view key) {
        const auto* member = object->if_contains(key);
        auto number = member ? integerOf(*member) : std::nullopt;
        if (!number)
            throw std::invalid_argument("The navigator settings have no integer \"" + std::string(key) + "\"");
        return *number;
    };
    // Missing and null both read as absent; any other non-text value throws.
    auto optionalText = [&](std::string_view key) -> std::optional<std::string> {
        const auto* member = object->if_contains(key);
        if (!member || member->is_null()) return std::nullopt;
        if (!member->is_string())
            throw std::invalid_argument("The navigator settings' \"" + std::string(key) + "\" is not text");
        return std::string(member->get_string());
    };
    NavigatorConfiguration configuration;
    configuration.schemaVersion = integer("schema_version");
    auto mode = optionalText("mode");
    // Because optionalText is reused here, a null mode counts as missing.
    if (!mode) throw std::invalid_argument("The navigator settings have no text \"mode\"");
    configuration.mode = *mode;
    configuration.provider = optionalText("provider");
    configuration.model = optionalText("model");
    configuration.maxOutputTokens = integer("max_output_tokens");
    return configuration;
}

NavigatorConfiguration NavigatorConfiguration::load(const WayloftPaths& paths) {
    std::error_code error;
    // Checks the entry itself, not a link's target, so a link is treated as present and goes on to
    // be read.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file(paths), error))) return {};
    const std::filesystem::path path = file(paths);
    NavigatorConfiguration configuration = decodeNavigatorConfiguration(readJSONFile(path, files::kStateFileBytes));
    configuration.validate();
    return configuration;
}

void NavigatorConfiguration::save(const WayloftPaths& paths) const {
    validate();
    files::createPrivateDirectories(paths.config());
    files::replaceAtomically(file(paths), writeJSON(toJSON(*this)));
}

std::filesystem::path BearingsSession::directory(const WayloftPaths& paths, const Uuid& id) {
    // Each session's folder is named by the lowercase form of its id.
    return paths.root() / ("continuity/" + id.lower());
}

// Always resolves against the opencode harness; notice may be null.
Uuid BearingsSession::resolve(const WayloftPaths& paths, const std::filesystem::path& repository,
                              const std::optional<std::string>& engineID, bool latest, bool fork,
                              std::string* notice) {
    ProcessRunner runner;
    return WayloftContinuityStore(paths, runner)
        .resolve(repository, WayloftHarness::opencode, engineID, latest, fork, notice);
}

AnyJSON BearingsSession::read(const WayloftPaths& paths, const Uuid& id) {
    ProcessRunner runner;
    return WayloftContinuityStore(paths, runner).read(id);
}

}  // namespace wayloft
