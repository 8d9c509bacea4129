/*
 * Lists every continuity session on disk as a summary for display, newest first. list walks the
 * continuity folder and keeps only entries whose name parses as a UUID and whose state loads and
 * holds a text "repository". From each it derives a title, an update time, and the badge and
 * running texts. Stored provenance comes first; without it the latest harness binding gives
 * fallback texts, and without that, fixed unknown texts are used. A folder read error ends the
 * walk quietly, and a state that fails to load is skipped, so one bad session does not hide the
 * others.
 */
#include "harness/core/continuity/threads.hpp"

#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/graphemes.hpp"

#include <algorithm>

namespace wayloft {
namespace {

constexpr std::size_t kTitleCharacters = 100;

// Empty when the member is missing or not text.
std::string textAt(const ContinuityState& state, std::string_view key) {
    const auto* value = state.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : "";
}

std::string title(const ContinuityState& state, const std::string& repository) {
    // For "/work/repo/" the filename is empty, so the parent's name "repo" is used.
    std::string fallback = std::filesystem::path(repository).filename().string();
    if (fallback.empty()) fallback = std::filesystem::path(repository).parent_path().filename().string();
    const auto* intent = state.if_contains("intent");
    // The title comes from the text of the last intent entry, with whitespace collapsed and cut to
    // 100 characters. A missing or malformed piece anywhere gives the folder-name fallback.
    if (!intent || !intent->is_array() || intent->get_array().empty()) return fallback;
    const auto* last = intent->get_array().back().if_object();
    const auto* text = last ? last->if_contains("text") : nullptr;
    if (!text || !text->is_string()) return fallback;
    return graphemes::prefix(graphemes::collapsedWhitespace(text->get_string()), kTitleCharacters);
}

std::optional<std::string> latestHarness(const ContinuityState& state) {
    const auto* bindings = state.if_contains("harness_bindings");
    if (!bindings || !bindings->is_array() || bindings->get_array().empty()) return std::nullopt;
    auto seenAt = [](const boost::json::value& binding) -> std::string {
        const auto* object = binding.if_object();
        const auto* at = object ? object->if_contains("last_seen_at") : nullptr;
        return at && at->is_string() ? std::string(at->get_string()) : "";
    };
    // The last of the stably sorted list: among equal times the later element wins.
    const boost::json::value* latest = nullptr;
    std::string latestAt;
    for (const auto& binding : bindings->get_array()) {
        std::string at = seenAt(binding);
        // Times compare as text; a missing or non-text time reads as "", which loses to any
        // non-empty time. With >=, the later of equal entries replaces the earlier.
        if (!latest || at >= latestAt) {
            latest = &binding;
            latestAt = std::move(at);
        }
    }
    // latest is set because the array is not empty. If the chosen binding has no text harness, the
    // result is nothing and earlier bindings are not consulted.
    const auto* object = latest->if_object();
    const auto* harness = object ? object->if_contains("harness") : nullptr;
    if (!harness || !harness->is_string()) return std::nullopt;
    return std::string(harness->get_string());
}

}  // namespace

boost::json::value toJSON(const WayloftThread& thread) {
    // The id is written in upper case, the same form the sort below uses.
    boost::json::object object{
        {"id", thread.id.upper()},       {"title", thread.title},   {"repository", thread.repository},
        {"updated_at", thread.updatedAt}, {"badge", thread.badge}, {"running", thread.running},
    };
    if (thread.provenance) object["provenance"] = toJSON(*thread.provenance);
    return object;
}

std::vector<WayloftThread> WayloftThreads::list(const WayloftPaths& paths) {
    ProcessRunner runner;
    WayloftContinuityStore store(paths, runner);
    std::vector<WayloftThread> threads;
    std::error_code error;
    for (std::filesystem::directory_iterator it(store.continuityDirectory(), error), end; !error && it != end;
         it.increment(error)) {
        // Entries whose names are not UUIDs, such as stray files, are skipped.
        auto id = Uuid::parse(it->path().filename().string());
        if (!id) continue;
        ContinuityState state;
        try {
            // Any exception while loading skips this session rather than ending the list.
            state = store.loadState(*id, it->path());
        } catch (const std::exception&) {
            continue;
        }
        const auto* repository = state.if_contains("repository");
        if (!repository || !repository->is_string()) continue;

        WayloftThread thread;
        thread.id = *id;
        thread.repository = std::string(repository->get_string());
        thread.title = title(state, thread.repository);
        thread.updatedAt = textAt(state, "updated_at");
        if (const auto* provenance = state.if_contains("thread_provenance"))
            thread.provenance = ThreadProvenance::decode(*provenance);
        // Provenance that fails to decode is treated the same as provenance that is missing.
        if (thread.provenance) {
            thread.badge = thread.provenance->badge();
            thread.running = thread.provenance->running();
        } else if (auto harness = latestHarness(state)) {
            thread.badge = ThreadProvenance::name(harness) + " \u00B7 origin unknown";
            thread.running = "Last recorded: " + ThreadProvenance::name(harness);
        } else {
            thread.badge = "Origin unknown";
            thread.running = "Current harness unknown";
        }
        threads.push_back(std::move(thread));
    }
    // Newer update text first; an empty update time sorts last. Equal times fall back to the
    // uppercase id in ascending order, so the order does not depend on the folder walk.
    std::stable_sort(threads.begin(), threads.end(), [](const WayloftThread& a, const WayloftThread& b) {
        if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
        return a.id.upper() < b.id.upper();
    });
    return threads;
}

}  // namespace wayloft
