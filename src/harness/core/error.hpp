#pragma once
// The harness's one error type. Its message is what the user sees after "wlft: ".
#include <exception>
#include <string>
#include <string_view>

namespace wayloft {

class WayloftError : public std::exception {
public:
    enum class Kind {
        unsupportedArchitecture,
        commandFailed,
        invalidJSON,
        incompatibleCorvane,
        checksumMismatch,
        missingEngine,
    };

    static WayloftError unsupportedArchitecture(std::string machine);
    static WayloftError commandFailed(std::string message);
    static WayloftError invalidJSON(std::string source);
    static WayloftError incompatibleCorvane(std::string detail);
    static WayloftError checksumMismatch(std::string expected, std::string actual);
    static WayloftError missingEngine();
    // "Could not <action> <path>: <reason>", the reason the system's text for `error`.
    static WayloftError fileFailure(std::string_view action, std::string_view path, int error);
    // "Invalid JSON in <path>: <reason>", for a file whose text does not parse.
    static WayloftError malformedJSON(std::string_view path, std::string_view reason);

    Kind kind() const { return kind_; }
    // The case's text (machine, message, source, detail, or the expected digest).
    const std::string& payload() const { return payload_; }
    // The actual digest of a checksum mismatch; empty otherwise.
    const std::string& actual() const { return actual_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const WayloftError& other) const {
        return kind_ == other.kind_ && payload_ == other.payload_ && actual_ == other.actual_;
    }

private:
    WayloftError(Kind kind, std::string payload, std::string actual = {});

    Kind kind_;
    std::string payload_;
    std::string actual_;
    std::string message_;
};

// What the user reads for a failure: a WayloftError's message as it is; for the file-system and
// parser errors of the libraries, what failed, where and why, without their source locations.
std::string describeFailure(const std::exception& error);

}  // namespace wayloft
