// What the built wlft says when the engine, the corvane program or the route is not there as
// it should be: one line naming what is wrong and what to run.
#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/json_writer.hpp"
#include "launch_fakes.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace wayloft {
namespace {

using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// This text is expected alone on stdout for `engine status`, and with the "wlft: " prefix on
// stderr for a launch.
constexpr const char* kDamaged = "The managed OpenCode engine is damaged. Run `wlft engine repair`.";
// This is the whole stderr line, prefix and newline included, and three cases share it.
constexpr const char* kNoCorvane =
    "wlft: No corvane program was found. Run `corvane runtime activate`, or set WLFT_CORVANE_PATH to one.\n";

// A home as the launches find it: a fake corvane whose route is live, fake engine and Claude Code.
struct Home {
    // temp is declared first, so bin, corvane and engines, which are built from temp.root() in
    // declaration order, see a live root.
    corvane::testing::TempHome temp;
    fs::path bin = temp.root() / "bin";
    fs::path corvane = bin / "corvane";
    // This is the managed engine folder under the harness home; installEngineWithoutExecuteBit
    // fills it.
    fs::path engines = temp.root() / "wayloft/.wayloft/engines/opencode";

    Home() {
        writeProgram(corvane, testing::kFakeCorvane);
        // A status file is written next to the fake corvane, named by its path with ".status"
        // appended; the route case overwrites it with an unreachable one on port 4000.
        writeRaw(corvane.string() + ".status", R"({"port":4100,"reachable":true})");
        writeProgram(bin / "opencode", "#!/bin/sh\nexit 0\n");
        writeProgram(bin / "claude", "#!/bin/sh\nexit 0\n");
        // These variables point wlft at the fakes in bin rather than at anything on the machine.
        temp.setEnv("WLFT_CORVANE_PATH", corvane.string());
        temp.setEnv("WLFT_OPENCODE_PATH", (bin / "opencode").string());
        temp.setEnv("WLFT_CLAUDE_PATH", (bin / "claude").string());
    }
    // Mode 0700 gives the owner read, write and execute, so each script can run.
    static void writeProgram(const fs::path& file, const std::string& script) {
        writeRaw(file, script);
        ::chmod(file.c_str(), 0700);
    }
    // An engine as an install leaves it, then without its execute bit.
    void installEngineWithoutExecuteBit() {
        // Unsetting the override makes wlft use the managed folder instead of the fake in bin.
        temp.setEnv("WLFT_OPENCODE_PATH", std::nullopt);
        const fs::path version = engines / "1.18.4";
        writeProgram(version / "opencode", "#!/bin/sh\necho 1.18.4\n");
        // The manifest's file record is taken before the chmod below, so it describes the file as
        // an install left it.
        const EngineManifest manifest{"OpenCode", "1.18.4", "x86_64", std::string(64, 'a'),
                                      std::chrono::system_clock::now(), EngineFileRecord::of(version / "opencode")};
        writeRaw(version / "manifest.json", writeJSON(manifest.toJSON(), kPrintedJSON));
        // "current" links to the version folder the manifest describes.
        fs::create_directory_symlink(version, engines / "current");
        ::chmod((version / "opencode").c_str(), 0600);
    }
};

TEST(MessagesTest, EachSaysWhatIsWrongAndWhatToRun) {
    struct Case {
        const char* name;
        std::function<void(Home&)> arrange;
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::function<std::string(const Home&)> err;
    };
    // text wraps a fixed message in the shape of err; only the missing-path case needs home to
    // build its message.
    const auto text = [](std::string said) { return [said](const Home&) { return said; }; };
    const auto noCorvane = [](Home& home) { home.temp.setEnv("WLFT_CORVANE_PATH", std::nullopt); };
    const Case cases[] = {
        {"an engine without its execute bit, asked about", &Home::installEngineWithoutExecuteBit,
         {"engine", "status"}, 0, std::string(kDamaged) + "\n", text("")},
        {"an engine without its execute bit, launched", &Home::installEngineWithoutExecuteBit, {"exec", "hi"}, 1, "",
         text("wlft: " + std::string(kDamaged) + "\n")},
        {"Claude Code without a route",
         [](Home& home) { writeRaw(home.corvane.string() + ".status", R"({"port":4000,"reachable":false})"); },
         {"claude"}, 1, "",
         text("wlft: Corvane route is not reachable. Run `wlft route set --provider <id> --model <id>` first.\n")},
        {"no corvane, the engine launched", noCorvane, {"exec", "hi"}, 1, "", text(kNoCorvane)},
        {"no corvane, Claude Code launched", noCorvane, {"claude"}, 1, "", text(kNoCorvane)},
        {"no corvane, the route asked about", noCorvane, {"route", "status"}, 1, "", text(kNoCorvane)},
        {"WLFT_CORVANE_PATH naming nothing",
         [](Home& home) { home.temp.setEnv("WLFT_CORVANE_PATH", (home.bin / "missing").string()); },
         {"exec", "hi"}, 1, "",
         [](const Home& home) {
             // The path lives under a fresh temp root, so the expected text is built from the same
             // home the case ran in.
             return "wlft: No corvane program runs at " + (home.bin / "missing").string() +
                    " (WLFT_CORVANE_PATH). Name a working one there, or unset it and run `corvane runtime activate`.\n";
         }},
        {"a corvane too old for the route",
         [](Home& home) {
             // This replaces the fake with a script that reports version 1.0.0 and capabilities
             // holding only route_control; `route status` must then fail as incompatible.
             Home::writeProgram(home.corvane, "#!/bin/sh\ncase \"$1\" in\n--version) echo 1.0.0;;\n"
                                              "capabilities) echo '{\"route_control\":1}';;\nesac\n");
         },
         {"route", "status"}, 1, "",
         text("wlft: Incompatible Corvane runtime: the shared route, attribution, metadata and usage contracts are "
              "required; run wlft doctor --json\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Home for each case keeps one case's arrange from reaching the next.
        Home home;
        c.arrange(home);
        corvane::testing::ProcessOptions options;
        options.workingDirectory = home.temp.root();
        const auto result = corvane::testing::runProcess(WLFT_BINARY, c.arguments, options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        // err is evaluated with the home that was arranged and run, so a path-dependent message
        // matches.
        EXPECT_EQ(result.err, c.err(home));
    }
}

}  // namespace
}  // namespace wayloft
