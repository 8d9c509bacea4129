/*
 * Turns error kinds into user-facing messages and translates library exceptions into plain
 * sentences. Each WayloftError builds its message once at construction from its kind, payload and
 * second value. fileFailure and malformedJSON are commandFailed errors with formatted text.
 * describeFailure rewrites std::filesystem errors into "<Action> <path>[ to <path>]: <reason>",
 * gives Boost system errors only their code's message, and uses what() for anything else.
 */
#include "harness/core/error.hpp"

#include <boost/system/system_error.hpp>

#include <cctype>
#include <filesystem>
#include <system_error>

namespace wayloft {
namespace {

// Only checksumMismatch reads `actual`. The trailing return covers a kind value outside the named
// cases.
std::string describe(WayloftError::Kind kind, const std::string& payload, const std::string& actual) {
    switch (kind) {
        case WayloftError::Kind::unsupportedArchitecture: return "Unsupported architecture: " + payload;
        case WayloftError::Kind::commandFailed: return payload;
        case WayloftError::Kind::invalidJSON: return "Invalid JSON from " + payload;
        case WayloftError::Kind::incompatibleCorvane: return "Incompatible Corvane runtime: " + payload;
        case WayloftError::Kind::checksumMismatch:
            return "Checksum mismatch (expected " + payload + ", got " + actual + ")";
        case WayloftError::Kind::missingEngine: return "OpenCode is not installed. Run `wlft engine install`.";
    }
    return payload;
}

}  // namespace

WayloftError::WayloftError(Kind kind, std::string payload, std::string actual)
    : kind_(kind), payload_(std::move(payload)), actual_(std::move(actual)),
      message_(describe(kind_, payload_, actual_)) {}

WayloftError WayloftError::unsupportedArchitecture(std::string machine) {
    return {Kind::unsupportedArchitecture, std::move(machine)};
}
WayloftError WayloftError::commandFailed(std::string message) { return {Kind::commandFailed, std::move(message)}; }
WayloftError WayloftError::invalidJSON(std::string source) { return {Kind::invalidJSON, std::move(source)}; }
WayloftError WayloftError::incompatibleCorvane(std::string detail) {
    return {Kind::incompatibleCorvane, std::move(detail)};
}
WayloftError WayloftError::checksumMismatch(std::string expected, std::string actual) {
    return {Kind::checksumMismatch, std::move(expected), std::move(actual)};
}
// The payload is empty; the message is fixed.
WayloftError WayloftError::missingEngine() { return {Kind::missingEngine, {}}; }

// `error` is an errno value: ("read", "/x", ENOENT) gives "Could not read /x: " followed by the
// system's text for ENOENT.
WayloftError WayloftError::fileFailure(std::string_view action, std::string_view path, int error) {
    return commandFailed("Could not " + std::string(action) + " " + std::string(path) + ": " +
                         std::generic_category().message(error));
}

WayloftError WayloftError::malformedJSON(std::string_view path, std::string_view reason) {
    return commandFailed("Invalid JSON in " + std::string(path) + ": " + std::string(reason));
}

// "filesystem error: cannot remove: Permission denied [/a]" yields action "cannot remove" and
// becomes "Could not remove /a: Permission denied".
std::string describeFailure(const std::exception& error) {
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        // The library's text is "filesystem error: <action>: <reason> [<path>] [<path>]".
        const std::string text = file->what();
        const std::string reason = file->code().message();
        constexpr std::string_view prefix = "filesystem error: ";
        std::string action;
        // The action is the text between the prefix and the first ": <reason>"; if either is
        // missing, the action stays empty.
        if (text.starts_with(prefix))
            if (auto end = text.find(": " + reason, prefix.size()); end != std::string::npos)
                action = text.substr(prefix.size(), end - prefix.size());
        // 7 is the length of "cannot ". An empty action becomes a generic verb, and any other
        // action only has its first letter capitalised.
        if (action.starts_with("cannot ")) action = "Could not " + action.substr(7);
        else if (action.empty()) action = "Could not use";
        else action[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(action[0])));
        std::string described = action;
        if (!file->path1().empty()) described += " " + file->path1().string();
        if (!file->path2().empty()) described += " to " + file->path2().string();
        return described + ": " + reason;
    }
    // Their texts carry the library's source location; the code's message alone is the reason.
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace wayloft
