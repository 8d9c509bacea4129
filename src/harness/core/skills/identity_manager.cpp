/*
 * Builds the identity manifest from the harness's constants and paths, converts it to and from
 * JSON, and has ensure rewrite the identity file from it. decode goes the other way and throws
 * invalidJSON naming the source for any missing or mistyped key.
 */
#include "harness/core/skills/identity_manager.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/error.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/wayloft.hpp"

#include <boost/json/object.hpp>

namespace wayloft {
namespace {

// A missing key throws here, so callers only have to check the type.
const boost::json::value& member(const boost::json::object& object, std::string_view key, const std::string& source) {
    const auto* found = object.if_contains(key);
    if (!found) throw WayloftError::invalidJSON(source);
    return *found;
}

std::string text(const boost::json::object& object, std::string_view key, const std::string& source) {
    const auto& value = member(object, key, source);
    if (!value.is_string()) throw WayloftError::invalidJSON(source);
    return std::string(value.get_string());
}

}  // namespace

WayloftIdentityManifest WayloftIdentityManifest::current(const WayloftPaths& paths) {
    return {Wayloft::identitySchemaVersion,
            std::string(Wayloft::productName),
            std::string(Wayloft::version),
            paths.root().string(),
            paths.skills().string(),
            std::string(Wayloft::engineIdentifier),
            std::string(Wayloft::openCodeVersion)};
}

WayloftIdentityManifest WayloftIdentityManifest::decode(const boost::json::value& value, const std::string& source) {
    const auto* object = value.if_object();
    if (!object) throw WayloftError::invalidJSON(source);
    const auto& schema = member(*object, "schemaVersion", source);
    // The schema must be held as a signed 64-bit integer. A number parsed as a double or as an
    // unsigned 64-bit value is rejected.
    if (!schema.is_int64()) throw WayloftError::invalidJSON(source);
    return {schema.get_int64(),
            text(*object, "product", source),
            text(*object, "productVersion", source),
            text(*object, "root", source),
            text(*object, "skills", source),
            text(*object, "engine", source),
            text(*object, "engineVersion", source)};
}

boost::json::value WayloftIdentityManifest::toJSON() const {
    return boost::json::object{{"schemaVersion", schemaVersion}, {"product", product},
                               {"productVersion", productVersion}, {"root", root},
                               {"skills", skills},               {"engine", engine},
                               {"engineVersion", engineVersion}};
}

std::string WayloftIdentityManifest::fileText() const { return writeJSON(toJSON(), kPrintedJSON); }

// Nothing is read first: the manifest is rebuilt from constants on every call, and whatever the
// file held is replaced.
WayloftIdentityManifest WayloftIdentityManager::ensure() const {
    const WayloftIdentityManifest manifest = WayloftIdentityManifest::current(paths_);
    createPrivateDirectories(paths_.root());
    writeFileAtomically(paths_.identity(), manifest.fileText(), 0600);
    return manifest;
}

}  // namespace wayloft
