/*
 * Implements the helpers that the launch tests share. environmentBlock splits a NUL-separated
 * environment into a map, and expectPrivateTree walks a folder tree checking permission modes.
 * installFakes writes an engine script and the fake corvane with its route status file, then names
 * both in the home's environment so the built wlft finds them. wlft() runs the built binary from
 * the home's root.
 */
#include "launch_fakes.hpp"

#include "support/file_text.hpp"

#include <algorithm>

namespace wayloft::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> environmentBlock(const std::string& raw) {
    std::map<std::string, std::string> variables;
    std::size_t at = 0;
    while (at < raw.size()) {
        // end is clamped to raw.size(), so a final entry with no NUL after it is still read.
        auto end = std::min(raw.find('\0', at), raw.size());
        std::string entry = raw.substr(at, end - at);
        // Only the first '=' splits, so "B=x=y" maps B to "x=y"; entries without '=' are dropped,
        // and a repeated name keeps its last value.
        if (auto equals = entry.find('='); equals != std::string::npos)
            variables[entry.substr(0, equals)] = entry.substr(equals + 1);
        at = end + 1;
    }
    return variables;
}

void expectPrivateTree(const fs::path& root, const std::vector<fs::path>& looser) {
    auto check = [&](const fs::path& path) {
        // symlink_status looks at the link itself, so links are skipped rather than followed.
        const fs::file_status status = fs::symlink_status(path);
        // A path in looser is only spared its own check; the recursive walk still checks
        // everything beneath it.
        if (fs::is_symlink(status) || std::find(looser.begin(), looser.end(), path) != looser.end()) return;
        const unsigned mode = corvane::testing::fileMode(path);
        if (fs::is_directory(status)) EXPECT_EQ(mode, 0700u) << path;
        else EXPECT_TRUE(mode == 0600u || mode == 0700u) << path << " " << std::oct << mode;
    };
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
}

void LaunchFixture::installFakes(const std::string& pathVariable, const fs::path& engine, const char* script,
                                 const std::string& routeStatus) {
    corvane::testing::writeRaw(engine, script);
    corvane::testing::writeRaw(corvane, kFakeCorvane);
    // The fake's "route" case prints this file, so rewriting it later changes the route answer
    // without rewriting the script.
    corvane::testing::writeRaw(corvane.string() + ".status", routeStatus);
    // owner_all gives 0700, which makes both scripts executable for the owner and keeps them
    // within expectPrivateTree's modes.
    fs::permissions(engine, fs::perms::owner_all);
    fs::permissions(corvane, fs::perms::owner_all);
    home.setEnv(pathVariable, engine.string());
    home.setEnv("WLFT_CORVANE_PATH", corvane.string());
}

corvane::testing::ProcessResult LaunchFixture::wlft(const std::vector<std::string>& arguments,
                                                    const std::string& input) {
    corvane::testing::ProcessOptions options;
    options.input = input;
    // Running from the home root lets relative --dir values such as "R" resolve inside the home.
    options.workingDirectory = home.root();
    return corvane::testing::runProcess(WLFT_BINARY, arguments, options);
}

}  // namespace wayloft::testing
