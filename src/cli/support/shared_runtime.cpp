/*
 * Manages one copy of the command line per version under the home runtime directory, plus the
 * stable link that points at one of those copies. A copy's version and capabilities are learned
 * only by running it through run, which turns a start failure, a non-zero exit or a timeout into
 * an empty answer. Callers therefore treat an unusable copy like a missing one.
 * newestCompatibleCopy combines executableVersion, newer and compatible to pick a copy, and
 * pointStableLinkAt swaps the link to that copy in one rename.
 */
#include "cli/support/shared_runtime.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "cli/support/command_failure.hpp"
#include "cli/version.hpp"
#include "core/agent_runtime/runtime_file_manager.hpp"
#include "core/format/json.hpp"
#include "core/format/sha256_stream.hpp"
#include "core/format/text.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"

namespace corvane::cli::SharedRuntime {
namespace {

// compatibleCapabilities requires each of these names to carry a value above 0.
constexpr std::string_view requiredContracts[] = {"route_control", "active_model_aliasing", "request_attribution",
                                                  "session_storage"};

// A dotted field that is not a whole decimal number counts as 0 ("0-beta" included).
std::vector<long long> versionNumbers(std::string_view text) {
    std::vector<long long> numbers;
    while (!text.empty()) {
        const auto dot = text.find('.');
        const std::string_view field = text.substr(0, dot);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        if (field.empty()) continue;
        std::string_view digits = field;
        if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
        long long value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Empty fields were already skipped, so "1..2" yields [1, 2]. A partial parse also counts
        // as 0: "0-beta" stops at '-', so end falls short and 0 is pushed.
        numbers.push_back(error == std::errc() && end == digits.data() + digits.size() ? value : 0);
    }
    return numbers;
}

}  // namespace

std::string version() { return std::string(cli::version); }

std::filesystem::path homeDirectory() { return paths::homeRuntimeDirectory(); }

std::filesystem::path payload() { return homeDirectory() / "cli" / version() / "corvane"; }

std::filesystem::path stableLink() { return homeDirectory() / "bin" / "corvane"; }

std::optional<std::string> run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    child_process::Request request;
    request.executable = executable;
    request.arguments = arguments;
    request.output = child_process::Output::outputOnly;
    request.timeout = std::chrono::seconds(childTimeoutSeconds);
    try {
        const auto result = child_process::run(request);
        if (result.timedOut || !result.succeeded()) return std::nullopt;
        return result.decodedOutput();
    } catch (const child_process::SpawnError&) {
        return std::nullopt;
    }
}

std::optional<std::string> executableVersion(const std::filesystem::path& executable) {
    const auto output = run(executable, {"--version"});
    if (!output) return std::nullopt;
    return text::trimmed(*output);
}

bool compatibleCapabilities(std::string_view answer) {
    const auto object = json::tryParseObject(answer);
    if (!object) return false;
    for (const auto& member : *object) {
        // A single non-integer member rejects the whole answer, even an unrelated one, so
        // booleans, strings and fractions all fail.
        if (!member.value().is_int64() && !member.value().is_uint64()) return false;
    }
    return std::all_of(std::begin(requiredContracts), std::end(requiredContracts), [&](std::string_view name) {
        const auto* value = object->if_contains(name);
        if (!value) return false;
        // The test reads whichever integer kind the value is stored as, and 0 or a negative fails.
        // An object holding only {"route_control":1} fails because the other three names are
        // missing.
        return value->is_uint64() ? value->get_uint64() > 0 : value->get_int64() > 0;
    });
}

bool compatible(const std::filesystem::path& executable) {
    const auto answer = run(executable, {"capabilities", "--json"});
    return answer && compatibleCapabilities(*answer);
}

std::optional<std::string> sha256(const std::filesystem::path& file) {
    files::Descriptor input;
    try {
        input = files::openRegularFile(file);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
    Sha256Stream digest;
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than treated as a read failure.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
    return digest.hexDigest();
}

bool newer(std::string_view candidate, std::string_view reference) {
    const auto candidateNumbers = versionNumbers(candidate);
    const auto referenceNumbers = versionNumbers(reference);
    // This compares field lists, not texts. "1.20.0" gives [1,20,0] and "1.20" gives [1,20]; the
    // shorter prefix sorts first, so the former is not less and counts as newer.
    if (std::lexicographical_compare(candidateNumbers.begin(), candidateNumbers.end(), referenceNumbers.begin(),
                                     referenceNumbers.end())) {
        return false;
    }
    // Equal field lists with different texts still count as newer. That is why "1.20.0-beta"
    // ([1,20,0]) and "1.20.0" are each newer than the other.
    return candidate != reference;
}

void atomicReplace(const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        throw ValidationError("Atomic runtime activation failed: errno " + std::to_string(errno));
    }
}

void pointStableLinkAt(const std::filesystem::path& copy) {
    const auto link = stableLink();
    files::createPrivateDirectories(link.parent_path());
    // The staging name sits in the link's own folder, so the rename stays on one file system and
    // replaces the link in one step.
    const auto staged = link.parent_path() / (".corvane-" + Uuid::random().upper());
    std::filesystem::create_symlink(std::filesystem::absolute(copy), staged);
    atomicReplace(staged, link);
}

std::optional<std::filesystem::path> newestCompatibleCopy() {
    std::optional<std::filesystem::path> newest;
    std::string newestVersion;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(homeDirectory() / "cli", error)) {
        const auto copy = entry.path() / "corvane";
        if (!RuntimeFileManager::standard().isExecutableFile(copy)) continue;
        const auto reported = executableVersion(copy);
        // The version is checked before compatibility, so the second child run happens only for a
        // copy that would win. A copy whose version text equals the current best is not newer and
        // is skipped, so the first one seen keeps its place.
        if (!reported || reported->empty() || (newest && !newer(*reported, newestVersion))) continue;
        if (!compatible(copy)) continue;
        newest = copy;
        newestVersion = *reported;
    }
    return newest;
}

}  // namespace corvane::cli::SharedRuntime
