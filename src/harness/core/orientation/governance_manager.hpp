#pragma once
// Repository orientation: a read-only report of a working tree, then the missing planning
// files (and in deep mode the instrumentation) with a receipt under the harness home.
#include "harness/core/orientation/orientation_records.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace wayloft {

class ResourceBundle;

class WayloftGovernanceManager {
public:
    struct Template {
        std::string_view path;
        std::string_view text;
    };
    // The nine planning files, in ascending path order.
    static const Template templates[9];

    // `bundle` stands in for the process's own core resource bundle (deep mode only).
    WayloftGovernanceManager(WayloftPaths paths, CommandRunning& runner, const ResourceBundle* bundle = nullptr);

    // Never fails and changes nothing: git runs with its optional locks, fsmonitor and
    // signature checks turned off, and every failure only leaves a member out.
    WayloftOrientationReport inspect(const std::filesystem::path& repository, WayloftOrientationMode mode,
                                     Date now) const;
    // Writes the missing planning files (deep: around the instrumentation install) and the
    // receipt "<home>/.wayloft/orientations/<id>/receipt.json". Fails with the first error.
    WayloftOrientationReceipt apply(const std::filesystem::path& repository, WayloftOrientationMode mode,
                                    Date now) const;
    // Removes the recorded files, last path first, refusing at the first that changed.
    void rollback(const WayloftOrientationReceipt& receipt) const;

    // Every non-directory below `directory` (links followed for the test, not descended),
    // without the top-level ".git/" tree but with ".git/hooks/pre-commit". Never fails.
    static std::set<std::string> filePaths(const std::filesystem::path& directory);
    // Whole days from `from` to `now` in the local calendar, never negative.
    static std::int64_t daysBetween(Date from, Date now);
    // An internet date-time: whole seconds and "Z" or a "+hh:mm" offset.
    static std::optional<Date> parseCommitDate(std::string_view text);

private:
    std::optional<std::string> runGit(const std::filesystem::path& directory,
                                      const std::vector<std::string>& arguments) const;

    WayloftPaths paths_;
    CommandRunning& runner_;
    const ResourceBundle* bundle_;
};

}  // namespace wayloft
