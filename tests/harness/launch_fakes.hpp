#pragma once
// What the launch tests share: a compatible corvane stand-in, the reader of a program's raw
// environment block, and a home where the built wlft finds an engine and that stand-in.
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace wayloft::testing {

// A corvane that passes discovery; "route ensure|status" print the file "$0.status".
inline constexpr const char* kFakeCorvane =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "--version) echo 1.20.0;;\n"
    "capabilities) echo '{\"active_model_aliasing\":1,\"attributed_usage\":2,\"fernhold_route\":1,"
    "\"independent_request\":2,\"page_agent_copy\":1,\"request_attribution\":2,\"route_control\":2,"
    "\"route_metadata\":2,\"route_test\":1,\"session_storage\":2}';;\n"
    "route) cat \"$0.status\";;\n"
    "esac\n";

// The environment block as /proc/<pid>/environ holds it, read back as a map.
std::map<std::string, std::string> environmentBlock(const std::string& raw);

// Every folder from `root` down is 0700 and every file 0600, or 0700 when executable; links
// are not followed. Folders named in `looser` are not checked themselves.
void expectPrivateTree(const std::filesystem::path& root, const std::vector<std::filesystem::path>& looser = {});

class LaunchFixture : public ::testing::Test {
protected:
    // Writes the executable `script` at `engine` and names it in the variable `pathVariable`,
    // beside the corvane stand-in whose route answers `routeStatus`.
    void installFakes(const std::string& pathVariable, const std::filesystem::path& engine, const char* script,
                      const std::string& routeStatus);

    // The built wlft run from the home's root.
    corvane::testing::ProcessResult wlft(const std::vector<std::string>& arguments, const std::string& input = "");

    corvane::testing::TempHome home;
    std::filesystem::path corvane = home.root() / "bin" / "corvane";
};

}  // namespace wayloft::testing
