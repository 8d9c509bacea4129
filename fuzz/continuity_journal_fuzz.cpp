// A continuity session's journal over any bytes. The scan that picks the lines recovery replays
// agrees with a full parse of each line: the same lines are objects, with the same "id",
// "collection", "revision" and "at". Recovery over a journal of the input's lines (its first
// line the state, when it is an object) throws nothing but the harness's own errors, and
// recovering what it recovered changes nothing.
#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/continuity/journal_scan.hpp"
#include "harness/core/continuity/thread_provenance.hpp"
#include "harness/core/error.hpp"

#include "fuzz_support.hpp"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace wayloft;

std::optional<std::string> textMember(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

void checkScan(std::string_view line) {
    const auto facts = scanJournalLine(line);
    boost::json::parse_options options;
    options.max_depth = AnyJSON::kMaxDepth;
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(line, error, {}, options);
    requireProperty(facts.has_value() == (!error && value.is_object()), "the scan finds the lines that are objects");
    if (!facts) return;
    const auto& object = value.get_object();
    const auto* revision = object.if_contains("revision");
    requireProperty(facts->id == textMember(object, "id") && facts->collection == textMember(object, "collection") &&
                        facts->at == textMember(object, "at") &&
                        facts->revision == (revision ? integerOf(*revision) : std::nullopt),
                    "the scan reads a line's id, collection, revision and at as the full parse does");
}

struct Session {
    TemporaryFolder root{"continuity_journal_fuzz"};
    ProcessRunner runner;
    WayloftContinuityStore store{WayloftPaths(root.path()), runner};
    Uuid id = *Uuid::parse("A1B2C3D4-E5F6-4789-8ABC-DEF012345678");

    Session() { std::filesystem::create_directories(store.sessionDirectory(id)); }
};

ContinuityState recovered(const Session& session, const ContinuityState& state) {
    try {
        return session.store.recoverJournal(state, session.id);
    } catch (const WayloftError&) {
        throw;
    } catch (...) {
        brokenProperty("recovery throws only the harness's own errors");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (std::string_view rest = bytes; !rest.empty();) {
        const auto end = rest.find('\n');
        checkScan(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }

    ContinuityState state{{"schema_version", 2}, {"revision", 0}};
    std::string_view journal = bytes;
    const std::string_view first = bytes.substr(0, bytes.find('\n'));
    boost::system::error_code error;
    // The state as the harness reads its file.
    if (auto value = parseKeptJSON(first, error); !error && value.is_object()) {
        state = std::move(value.get_object());
        journal.remove_prefix(std::min(journal.size(), first.size() + 1));
    }
    {
        std::ofstream file(session.store.sessionDirectory(session.id) / "journal.jsonl", std::ios::binary | std::ios::trunc);
        file.write(journal.data(), static_cast<std::streamsize>(journal.size()));
    }
    try {
        const ContinuityState once = recovered(session, state);
        requireProperty(recovered(session, once) == once, "recovering a recovered state changes nothing");
    } catch (const WayloftError&) {
    }
    return 0;
}
