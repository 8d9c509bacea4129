/*
 * Puts a primary secrets store in front of a file-backed fallback. Reads try the primary and turn
 * to the file when the primary has no value or fails. Writes go to the primary first: the file
 * receives a value only when that write failed and the primary verifiably holds nothing for the
 * name, and a successful primary write removes any file copy through cleanup. Each operation
 * records the backend that answered in recordedBackendLabel_, under lock_, for
 * lastResolvedBackendLabel. Outcomes that leave the two stores out of step are raised as
 * SecretsError file errors carrying the messages below.
 */
#include "core/secrets/fallback_secrets_provider.hpp"

#include <algorithm>
#include <set>

#include "core/secrets/secrets_error.hpp"

namespace corvane {

namespace {

constexpr const char* savedButCleanupFailed =
    "Credential saved to primary storage, but the old fallback could not be removed. Repair fallback storage and "
    "retry.";
constexpr const char* verificationUnavailable =
    "Primary credential storage is unavailable; replacement could not be verified. Unlock or repair primary storage "
    "and retry.";
constexpr const char* alreadyStoredButCleanupFailed =
    "Primary storage already has this credential, but fallback cleanup failed. Repair fallback storage and retry.";
constexpr const char* previousRetained =
    "Primary storage retained the previous credential. Unlock or repair primary storage and retry; fallback was not "
    "changed.";
// Names the store by its label ("keychain").
std::string primaryUnreadable(const std::string& label) {
    return "Primary credential storage (" + label +
           ") did not answer or could not be read, so no new credential was made. Unlock or repair primary storage "
           "and retry.";
}
constexpr const char* removalIncomplete =
    "Credential removal was incomplete. Unlock or repair both credential stores and retry; a stored credential may "
    "remain.";

}  // namespace

FallbackSecretsProvider::FallbackSecretsProvider(std::shared_ptr<SecretsProvider> primary, std::string primaryLabel,
                                                 std::shared_ptr<FileSecretsProvider> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)), primaryLabel_(std::move(primaryLabel)) {}

std::optional<std::string> FallbackSecretsProvider::lastResolvedBackendLabel() const {
    std::lock_guard guard(lock_);
    return recordedBackendLabel_;
}

void FallbackSecretsProvider::record(std::optional<std::string> label) {
    std::lock_guard guard(lock_);
    recordedBackendLabel_ = std::move(label);
}

// Only a std::exception is turned into false; anything else propagates.
bool FallbackSecretsProvider::cleanup(const std::string& key) {
    try {
        fallback_->remove(key);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A failing primary counts as having no value, but errors from reading the file are not caught
// here and reach the caller.
std::optional<std::string> FallbackSecretsProvider::get(const std::string& key) {
    std::optional<std::string> value;
    try {
        value = primary_->get(key);
    } catch (const std::exception&) {
        // The file may still answer.
    }
    if (value) {
        record(primaryLabel_);
        return value;
    }
    return fromFile(key);
}

std::optional<std::string> FallbackSecretsProvider::getBeforeCreating(const std::string& key) {
    std::optional<std::string> value;
    try {
        // Unlike get, a primary that fails is an error here rather than a miss.
        value = primary_->getBeforeCreating(key);
    } catch (const std::exception&) {
        throw SecretsError::fileError(primaryUnreadable(primaryLabel_));
    }
    if (value) {
        record(primaryLabel_);
        return value;
    }
    return fromFile(key);
}

std::optional<std::string> FallbackSecretsProvider::fromFile(const std::string& key) {
    auto contents = fallback_->read();
    auto found = contents.find(key);
    if (found == contents.end()) {
        // The label is cleared on a miss, so one left by an earlier call does not survive.
        record(std::nullopt);
        return std::nullopt;
    }
    record("file");
    return found->second;
}

// Same order as get: primary errors count as absent, and file read errors propagate.
bool FallbackSecretsProvider::exists(const std::string& key) {
    bool found = false;
    try {
        found = primary_->exists(key);
    } catch (const std::exception&) {
    }
    if (found) {
        record(primaryLabel_);
        return true;
    }
    const auto contents = fallback_->read();
    if (contents.count(key)) {
        record("file");
        return true;
    }
    record(std::nullopt);
    return false;
}

void FallbackSecretsProvider::set(const std::string& key, const std::string& value) {
    bool stored = true;
    try {
        primary_->set(key, value);
    } catch (const std::exception&) {
        stored = false;
    }
    if (stored) {
        record(primaryLabel_);
        // The primary now holds the new value, and a copy left in the file would be stale.
        if (!cleanup(key)) throw SecretsError::fileError(savedButCleanupFailed);
        return;
    }
    // The write failed; find out what the primary holds now before touching the file. One that
    // does not answer may hold another value, which would win over the file's at every read.
    std::optional<std::string> current;
    try {
        current = primary_->getBeforeCreating(key);
    } catch (const std::exception&) {
        throw SecretsError::fileError(verificationUnavailable);
    }
    // The write reported failure, yet the primary already holds this exact value, so it is handled
    // like a successful write.
    if (current && *current == value) {
        record(primaryLabel_);
        if (!cleanup(key)) throw SecretsError::fileError(alreadyStoredButCleanupFailed);
        return;
    }
    // A different value in the primary would win over the file at every read, so the file is left
    // unchanged.
    if (current) throw SecretsError::fileError(previousRetained);
    // Reached only when the primary answered and holds nothing for the name.
    fallback_->set(key, value);
    record("file");
}

void FallbackSecretsProvider::remove(const std::string& key) {
    bool failed = false;
    try {
        primary_->remove(key);
    } catch (const std::exception&) {
        failed = true;
    }
    // Both backends are tried even when the first failed.
    if (!cleanup(key)) failed = true;
    // The label is cleared whether or not the removal fully succeeded.
    record(std::nullopt);
    if (failed) throw SecretsError::fileError(removalIncomplete);
}

// The std::set removes duplicates and sorts the names. A failure on either side is ignored, so the
// list may cover only one store.
std::vector<std::string> FallbackSecretsProvider::list() {
    std::set<std::string> names;
    try {
        for (auto& name : primary_->list()) names.insert(std::move(name));
    } catch (const std::exception&) {
    }
    try {
        for (auto& [name, value] : fallback_->read()) names.insert(name);
    } catch (const std::exception&) {
    }
    // "mixed" is recorded whenever any name was found, even when every name came from the same
    // store.
    record(names.empty() ? std::nullopt : std::optional<std::string>("mixed"));
    return {names.begin(), names.end()};
}

}  // namespace corvane
