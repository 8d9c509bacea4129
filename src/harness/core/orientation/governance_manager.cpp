/*
 * Builds the read-only orientation report for a repository by running five git queries through the
 * injected command runner and checking for instruction files. runGit turns every failure into an
 * empty optional, so inspect fills each report member only from a successful, non-blank answer.
 * Commit dates are parsed from git's strict ISO form into an instant. daysBetween then counts
 * local calendar days from that instant to the caller's `now`, stepping through the calendar with
 * addingDays.
 */
#include "harness/core/orientation/governance_manager.hpp"

#include "harness/core/unicode.hpp"

#include <time.h>

#include <charconv>
#include <cmath>

namespace fs = std::filesystem;

namespace wayloft {
namespace {

// Only ASCII '0' to '9' pass, so a sign such as '-', which from_chars would accept, never reaches
// number.
bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Callers check the text with isDigits first; on text with no leading digit the value stays 0.
int number(std::string_view text) {
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The local wall-clock time of `instant` moved by `days` calendar days.
std::optional<std::time_t> addingDays(std::time_t instant, std::int64_t days) {
    struct tm local {};
    if (!::localtime_r(&instant, &local)) return std::nullopt;
    // An overflowing day of the month is allowed because mktime normalizes it, so day 30 plus 5
    // lands in the following month.
    local.tm_mday += static_cast<int>(days);
    // -1 lets mktime decide whether the new date falls in summer time, so the wall-clock hour is
    // kept across a shift instead of moving by an hour.
    local.tm_isdst = -1;
    std::time_t moved = ::mktime(&local);
    if (moved == static_cast<std::time_t>(-1)) return std::nullopt;
    return moved;
}

}  // namespace

WayloftGovernanceManager::WayloftGovernanceManager(WayloftPaths paths, CommandRunning& runner,
                                                   const ResourceBundle* bundle)
    : paths_(std::move(paths)), runner_(runner), bundle_(bundle) {}

std::optional<std::string> WayloftGovernanceManager::runGit(const fs::path& directory,
                                                            const std::vector<std::string>& arguments) const {
    // The repository may be anyone's: no index refresh, no fsmonitor program and no
    // signature program, while the answers stay those of a plain git call.
    std::vector<std::string> full{"--no-optional-locks", "-c", "core.fsmonitor=false",
                                  "-c", "log.showSignature=false", "-C", directory.string()};
    // Git reads global options only before the subcommand, so the caller's arguments go after
    // them.
    full.insert(full.end(), arguments.begin(), arguments.end());
    try {
        // LC_ALL=C keeps git's output untranslated and PATH is fixed. A non-zero exit and a thrown
        // runner error both become nullopt, so callers never see partial output.
        auto result = runner_.run("/usr/bin/git", full, Environment{{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}});
        if (result.status != 0) return std::nullopt;
        return std::move(result.stdout);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Date> WayloftGovernanceManager::parseCommitDate(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS then Z or ±hh:mm.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    for (auto [start, length] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}})
        if (!isDigits(text.substr(start, length))) return std::nullopt;
    long offsetSeconds = 0;
    // Index 19 is just past the seconds; a fractional part such as ".5" lands here and matches
    // neither zone form.
    std::string_view zone = text.substr(19);
    if (zone == "Z" || zone == "z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
               isDigits(zone.substr(1, 2)) && isDigits(zone.substr(4, 2))) {
        int hours = number(zone.substr(1, 2)), minutes = number(zone.substr(4, 2));
        // Hours above 23 or minutes above 59 are refused, so "+24:00" fails.
        if (hours > 23 || minutes > 59) return std::nullopt;
        // Example: "+05:30" gives 5*3600 + 30*60 = 19800 seconds, and "-08:00" gives -28800.
        offsetSeconds = (hours * 3600L + minutes * 60L) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    struct tm fields {};
    fields.tm_year = number(text.substr(0, 4)) - 1900;
    fields.tm_mon = number(text.substr(5, 2)) - 1;
    fields.tm_mday = number(text.substr(8, 2));
    fields.tm_hour = number(text.substr(11, 2));
    fields.tm_min = number(text.substr(14, 2));
    fields.tm_sec = number(text.substr(17, 2));
    // The month is 0 to 11 after the -1 shift, and second 60 is allowed for a leap second, which
    // timegm carries into the next minute.
    if (fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour > 23 || fields.tm_min > 59 ||
        fields.tm_sec > 60)
        return std::nullopt;
    // timegm reads the fields as UTC; subtracting the offset turns the clock reading into the true
    // instant, so 12:00 at +05:30 is 06:30 UTC.
    std::time_t utc = ::timegm(&fields);
    return std::chrono::system_clock::from_time_t(utc - offsetSeconds);
}

std::int64_t WayloftGovernanceManager::daysBetween(Date from, Date now) {
    // Equal or reversed instants count as zero days.
    if (now <= from) return 0;
    const std::time_t start = std::chrono::system_clock::to_time_t(from);
    // A first guess from the elapsed time, then corrected against the local calendar so that
    // days of 23 or 25 hours count as one.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - from).count();
    // 86400 is one 24-hour day; near a daylight-saving shift the guess can be one off either way.
    std::int64_t days = elapsed / 86400;
    // n days fits when moving `from` forward n local calendar days at the same wall-clock time
    // lands at or before `now`; a failed conversion counts as not fitting.
    auto fits = [&](std::int64_t n) {
        auto moved = addingDays(start, n);
        return moved && std::chrono::system_clock::from_time_t(*moved) <= now;
    };
    while (fits(days + 1)) ++days;
    while (days > 0 && !fits(days)) --days;
    // Example: from local midnight to the next local midnight across a 23-hour spring-forward day,
    // elapsed is 82800, the guess is 0, and fits(1) raises it to 1.
    return days < 0 ? 0 : days;
}

WayloftOrientationReport WayloftGovernanceManager::inspect(const fs::path& repository, WayloftOrientationMode mode,
                                                           Date now) const {
    WayloftOrientationReport report;
    report.mode = mode;
    // The standardized path is also the fallback work root below.
    report.repository = standardizedPath(repository).string();

    // Git ends its answers with a newline, so each one is trimmed before use.
    auto trimmed = [](const std::optional<std::string>& output) -> std::optional<std::string> {
        if (!output) return std::nullopt;
        return unicode::trimmedWhitespace(*output);
    };
    // Blank answers count as absent, so the empty branch name git prints on a detached HEAD leaves
    // branch unset.
    auto nonEmpty = [](std::optional<std::string> text) -> std::optional<std::string> {
        if (!text || text->empty()) return std::nullopt;
        return text;
    };

    // The five calls always run, in this order, even outside a working tree.
    report.gitRoot = nonEmpty(trimmed(runGit(repository, {"rev-parse", "--show-toplevel"})));
    // Outside a working tree rev-parse fails, and the remaining calls run against the standardized
    // repository path, so their members may stay unset.
    const fs::path workRoot = report.gitRoot ? fs::path(*report.gitRoot) : fs::path(report.repository);
    report.branch = nonEmpty(trimmed(runGit(workRoot, {"branch", "--show-current"})));
    report.head = nonEmpty(trimmed(runGit(workRoot, {"rev-parse", "--short", "HEAD"})));
    // Any porcelain line, whether a tracked change or an untracked file, marks the tree dirty; a
    // failed status reads as clean.
    report.dirty = !trimmed(runGit(workRoot, {"status", "--porcelain"})).value_or("").empty();
    // %cI is the committer date in strict ISO 8601, the form parseCommitDate accepts. The raw text
    // is kept even when it does not parse, and then no day count is set.
    if (auto date = nonEmpty(trimmed(runGit(workRoot, {"log", "-1", "--format=%cI"})))) {
        report.latestCommitDate = date;
        if (auto instant = parseCommitDate(*date)) report.daysSinceLatestCommit = daysBetween(*instant, now);
    }

    // Checked in the work root, following links, so a broken link does not count.
    for (std::string_view name : {"AGENTS.md", "CLAUDE.md", "README.md"}) {
        std::error_code ignored;
        if (fs::exists(workRoot / name, ignored)) report.existingInstructions.emplace_back(name);
    }
    // Standard and deep list every template path, whether or not it already exists; quick proposes
    // nothing.
    if (mode != WayloftOrientationMode::quick)
        for (const auto& file : templates) report.proposedFiles.emplace_back(file.path);
    return report;
}

}  // namespace wayloft
