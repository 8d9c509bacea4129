#pragma once
// "identity.json": which product and engine the harness is and where it keeps its home and
// skill library, for programs outside the harness. Written, never read back.
#include "harness/core/paths.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

namespace wayloft {

struct WayloftIdentityManifest {
    std::int64_t schemaVersion = 0;
    std::string product;
    std::string productVersion;
    std::string root;
    std::string skills;
    std::string engine;
    std::string engineVersion;

    // The harness's own constants and paths. Touches no file.
    static WayloftIdentityManifest current(const WayloftPaths& paths);
    // Every key is required; throws WayloftError invalidJSON naming `source` otherwise.
    static WayloftIdentityManifest decode(const boost::json::value& value, const std::string& source);

    boost::json::value toJSON() const;
    // Pretty, sorted, "\/", no final newline: the file's bytes.
    std::string fileText() const;

    bool operator==(const WayloftIdentityManifest&) const = default;
};

class WayloftIdentityManager {
public:
    explicit WayloftIdentityManager(WayloftPaths paths) : paths_(std::move(paths)) {}

    // Creates the harness root (not the skill library) and replaces "identity.json" in one
    // step on every call. Throws the file system's errors; an old file stays on failure.
    WayloftIdentityManifest ensure() const;

private:
    WayloftPaths paths_;
};

}  // namespace wayloft
