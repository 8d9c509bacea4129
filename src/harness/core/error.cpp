#include "harness/core/error.hpp"

namespace wayloft {
namespace {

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
WayloftError WayloftError::missingEngine() { return {Kind::missingEngine, {}}; }

}  // namespace wayloft
