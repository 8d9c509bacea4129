/*
 * Converts orientation reports and receipts to and from boost::json values, and maps modes to
 * their stored names and titles. Each anonymous helper reads one member and throws
 * std::invalid_argument naming the key when that member is missing or of the wrong kind. A
 * fromJSON call therefore either returns a complete record or throws at the first bad member.
 * toJSON writes optional members only when they are set, which fromJSON depends on, because
 * optionalText rejects an explicit null.
 */
#include "harness/core/orientation/orientation_records.hpp"

#include <boost/json/object.hpp>

#include <stdexcept>

namespace wayloft {
namespace {

// Every fromJSON starts here, so a top-level array or scalar fails before any member is read.
const boost::json::object& objectOf(const boost::json::value& value) {
    if (!value.is_object()) throw std::invalid_argument("not an object");
    return value.get_object();
}

// A missing key and a present non-string, null included, give the same "missing" message.
std::string requiredText(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (!member || !member->is_string()) throw std::invalid_argument("missing " + std::string(key));
    return std::string(member->get_string());
}

// Absent gives nullopt, but a present null or number throws, so optional members must be left out
// rather than written as null.
std::optional<std::string> optionalText(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (!member) return std::nullopt;
    if (!member->is_string()) throw std::invalid_argument("bad " + std::string(key));
    return std::string(member->get_string());
}

// Only values held as int64 pass; boost::json parses a number with a fraction or exponent as a
// double, so 1.0 is rejected where 1 is read.
std::int64_t requiredInteger(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (!member || !member->is_int64()) throw std::invalid_argument("missing " + std::string(key));
    return member->get_int64();
}

// An empty array gives an empty vector; a single non-string element fails the whole list.
std::vector<std::string> texts(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (!member || !member->is_array()) throw std::invalid_argument("missing " + std::string(key));
    std::vector<std::string> out;
    for (const auto& item : member->get_array()) {
        if (!item.is_string()) throw std::invalid_argument("bad " + std::string(key));
        out.emplace_back(item.get_string());
    }
    return out;
}

// The stored name must match rawValue exactly, so "Quick" or "QUICK" throws "bad mode".
WayloftOrientationMode modeOf(const boost::json::object& object) {
    auto mode = orientationModeFrom(requiredText(object, "mode"));
    if (!mode) throw std::invalid_argument("bad mode");
    return *mode;
}

boost::json::array arrayOf(const std::vector<std::string>& items) {
    boost::json::array array;
    for (const auto& item : items) array.emplace_back(item);
    return array;
}

}  // namespace

// The switch names every enumerator; the trailing return only serves a value cast from outside the
// enum.
std::string_view rawValue(WayloftOrientationMode mode) {
    switch (mode) {
        case WayloftOrientationMode::quick: return "quick";
        case WayloftOrientationMode::standard: return "standard";
        case WayloftOrientationMode::deep: return "deep";
    }
    return "quick";
}

std::string_view title(WayloftOrientationMode mode) {
    switch (mode) {
        case WayloftOrientationMode::quick: return "Quick Review";
        case WayloftOrientationMode::standard: return "Standard Explore";
        case WayloftOrientationMode::deep: return "Deep Expedition";
    }
    return "Quick Review";
}

// Tries each mode in kAllOrientationModes order against its rawValue, so names written by rawValue
// always read back to the same mode.
std::optional<WayloftOrientationMode> orientationModeFrom(std::string_view raw) {
    for (auto mode : kAllOrientationModes)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

// Six members are always present; the five optional ones appear only when set.
boost::json::value WayloftOrientationReport::toJSON() const {
    boost::json::object object{{"schema_version", schemaVersion},
                               {"mode", rawValue(mode)},
                               {"repository", repository},
                               {"dirty", dirty},
                               {"existing_instructions", arrayOf(existingInstructions)},
                               {"proposed_files", arrayOf(proposedFiles)}};
    if (gitRoot) object["git_root"] = *gitRoot;
    if (branch) object["branch"] = *branch;
    if (head) object["head"] = *head;
    if (latestCommitDate) object["latest_commit_date"] = *latestCommitDate;
    if (daysSinceLatestCommit) object["days_since_latest_commit"] = *daysSinceLatestCommit;
    return object;
}

// Members are read in a fixed order, so the first bad one decides the message; unknown keys are
// ignored.
WayloftOrientationReport WayloftOrientationReport::fromJSON(const boost::json::value& value) {
    const auto& object = objectOf(value);
    WayloftOrientationReport report;
    report.schemaVersion = requiredInteger(object, "schema_version");
    report.mode = modeOf(object);
    report.repository = requiredText(object, "repository");
    report.gitRoot = optionalText(object, "git_root");
    report.branch = optionalText(object, "branch");
    // dirty must be a JSON boolean; 0 or "false" throws.
    const auto* dirty = object.if_contains("dirty");
    if (!dirty || !dirty->is_bool()) throw std::invalid_argument("missing dirty");
    report.dirty = dirty->get_bool();
    report.head = optionalText(object, "head");
    report.latestCommitDate = optionalText(object, "latest_commit_date");
    // Absent leaves the count unset; when present it must be an int64, so null throws.
    if (const auto* days = object.if_contains("days_since_latest_commit")) {
        if (!days->is_int64()) throw std::invalid_argument("bad days_since_latest_commit");
        report.daysSinceLatestCommit = days->get_int64();
    }
    report.existingInstructions = texts(object, "existing_instructions");
    report.proposedFiles = texts(object, "proposed_files");
    return report;
}

std::string WayloftOrientationReport::text() const {
    // The heading prefers the git root over the requested path; the two differ when a subfolder
    // was inspected.
    std::string out = std::string(title(mode)) + ": " + gitRoot.value_or(repository) + "\n";
    // The middle dots separate the three fields; an absent branch or head shows a fixed
    // placeholder.
    out += "Branch: " + branch.value_or("not a Git repository") + " \u00B7 Worktree: " + (dirty ? "dirty" : "clean") +
           " \u00B7 HEAD: " + head.value_or("none") + "\n";
    // A count of zero still prints this line; only an absent count drops it, giving two lines
    // instead of three.
    if (daysSinceLatestCommit) out += "Days since latest commit: " + std::to_string(*daysSinceLatestCommit) + "\n";
    return out;
}

boost::json::value WayloftOrientationReceipt::toJSON(DateStyle dates) const {
    boost::json::array files;
    // Files keep the receipt's order, each written as an object with path and sha256.
    for (const auto& file : createdFiles) files.push_back(boost::json::object{{"path", file.path}, {"sha256", file.sha256}});
    boost::json::object object{{"schema_version", schemaVersion},
                               {"id", id.upper()},
                               {"repository", repository},
                               {"mode", rawValue(mode)},
                               {"created_at", encodeDate(createdAt, dates)},
                               {"created_files", std::move(files)}};
    // Only apply in deep mode sets this, so other receipts leave the key out.
    if (instrumentationState) object["instrumentation_state"] = *instrumentationState;
    return object;
}

WayloftOrientationReceipt WayloftOrientationReceipt::fromJSON(const boost::json::value& value) {
    const auto& object = objectOf(value);
    WayloftOrientationReceipt receipt;
    receipt.schemaVersion = requiredInteger(object, "schema_version");
    // A malformed id throws "bad id" rather than leaving a default Uuid.
    auto id = Uuid::parse(requiredText(object, "id"));
    if (!id) throw std::invalid_argument("bad id");
    receipt.id = *id;
    receipt.repository = requiredText(object, "repository");
    receipt.mode = modeOf(object);
    // created_at must be a string that parseISO8601 accepts.
    auto created = parseISO8601(requiredText(object, "created_at"));
    if (!created) throw std::invalid_argument("bad created_at");
    receipt.createdAt = *created;
    const auto* files = object.if_contains("created_files");
    if (!files || !files->is_array()) throw std::invalid_argument("missing created_files");
    for (const auto& item : files->get_array()) {
        // Each entry must be an object with string path and sha256; other keys in it are ignored.
        const auto& file = objectOf(item);
        receipt.createdFiles.push_back({requiredText(file, "path"), requiredText(file, "sha256")});
    }
    // Absent leaves the state unset; a present non-string throws.
    receipt.instrumentationState = optionalText(object, "instrumentation_state");
    return receipt;
}

}  // namespace wayloft
