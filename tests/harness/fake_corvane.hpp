#pragma once
// A corvane program for the management commands: a shell script that records each call's
// arguments and answers every command from files beside it, so a test sets any reply,
// standard error and exit status per command.
#include <filesystem>
#include <string>
#include <vector>

namespace wayloft::testing {

class FakeCorvane {
public:
    // Written into `folder` with a compatible capability map and version "1.20.0".
    explicit FakeCorvane(std::filesystem::path folder);

    const std::filesystem::path& path() const { return program_; }
    // `key` is the command word ("version", "capabilities", "telemetry") or "route-<sub>".
    void reply(const std::string& key, const std::string& out, int status = 0, const std::string& err = "") const;
    // Every call's arguments joined by blanks, in order.
    std::vector<std::string> calls() const;

    static const std::string compatibleCapabilities;
    // Compatible but for "attributed_usage".
    static const std::string capabilitiesWithoutUsage;

private:
    std::filesystem::path folder_;
    std::filesystem::path program_;
};

}  // namespace wayloft::testing
