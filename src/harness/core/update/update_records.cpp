/*
 * Converts the update feed, its releases and a check's status between their structs and JSON, and
 * reads URL texts for the update. Decoding goes through the distribution Reader, with the record's
 * name passed in for its errors. Encoding writes the same snake_case keys the decoders read. One
 * table of state names serves both toString and decodeUpdateStatus. The update_url helpers parse
 * with Boost.URL and lower-case the scheme, so scheme comparisons elsewhere ignore case.
 */
#include "harness/core/update/update_records.hpp"

#include "harness/core/distribution/json_reader.hpp"
#include "harness/core/unicode.hpp"

#include <boost/url/parse.hpp>

namespace wayloft {
namespace {

using distribution::NameTable;
using distribution::nameOf;
using distribution::parseObject;
using distribution::Reader;
using State = WayloftUpdateStatus::State;

// Each state's text appears once; the count 4 matches the enum's four states.
constexpr NameTable<State, 4> kStateNames{{{State::upToDate, "up-to-date"},
                                           {State::updateAvailable, "update-available"},
                                           {State::ahead, "ahead"},
                                           {State::incompatible, "incompatible"}}};

WayloftUpdateRelease decodeRelease(const boost::json::value& value) {
    if (!value.is_object()) throw WayloftDecodingError("Wayloft update feed: a release is not an object");
    Reader read(value.as_object(), "Wayloft update release");
    WayloftUpdateRelease release;
    release.version = read.text("version");
    release.sourceRelease = read.text("source_release");
    release.url = read.text("url");
    // Here the URL only has to parse as a URI reference, relative ones included. resolve later
    // demands an https or file scheme.
    if (!boost::urls::parse_uri_reference(release.url)) read.fail("url", "is not a URL");
    release.length = read.integer("length");
    release.sha256 = read.text("sha256");
    release.edSignature = read.text("ed_signature");
    release.minimumMacOS = read.text("minimum_macos");
    release.minimumCorvaneCapabilities = read.integerMap("minimum_corvane_capabilities");
    return release;
}

}  // namespace

std::string_view toString(WayloftUpdateStatus::State state) { return nameOf(kStateNames, state); }

// The DateStyle argument is unused, because no release field is a date.
boost::json::value toJSON(const WayloftUpdateRelease& release, DateStyle) {
    boost::json::object capabilities;
    // Capability levels are copied into a JSON object keyed by name.
    for (const auto& [name, level] : release.minimumCorvaneCapabilities) capabilities[name] = level;
    return boost::json::object{
        {"version", release.version},
        {"source_release", release.sourceRelease},
        {"url", release.url},
        {"length", release.length},
        {"sha256", release.sha256},
        {"ed_signature", release.edSignature},
        {"minimum_macos", release.minimumMacOS},
        {"minimum_corvane_capabilities", std::move(capabilities)},
    };
}

// The style is passed on to each release, in feed order.
boost::json::value toJSON(const WayloftUpdateFeed& feed, DateStyle style) {
    boost::json::array releases;
    for (const auto& release : feed.releases) releases.push_back(toJSON(release, style));
    return boost::json::object{{"schema_version", feed.schemaVersion},
                               {"channel", feed.channel},
                               {"latest", feed.latest},
                               {"releases", std::move(releases)}};
}

boost::json::value toJSON(const WayloftUpdateStatus& status, DateStyle) {
    return boost::json::object{
        {"state", toString(status.state)},
        {"installed_version", status.installedVersion},
        {"latest_version", status.latestVersion},
        {"ownership", toString(status.ownership)},
        {"update_available", status.updateAvailable},
        {"compatible", status.compatible},
        {"feed_url", status.feedURL},
    };
}

// A releases value that is not an array fails, and each element goes through decodeRelease. Schema
// version and channel are read here but checked only in resolve.
WayloftUpdateFeed decodeUpdateFeed(std::string_view text) {
    const auto object = parseObject(text, "Wayloft update feed");
    Reader read(object, "Wayloft update feed");
    WayloftUpdateFeed feed;
    feed.schemaVersion = read.integer("schema_version");
    feed.channel = read.text("channel");
    feed.latest = read.text("latest");
    const auto& releases = read.required("releases");
    if (!releases.is_array()) read.fail("releases", "is not an array");
    for (const auto& release : releases.as_array()) feed.releases.push_back(decodeRelease(release));
    return feed;
}

// State and ownership are read through the name tables, so they must be among the texts those
// tables name.
WayloftUpdateStatus decodeUpdateStatus(std::string_view text) {
    const auto object = parseObject(text, "Wayloft update status");
    Reader read(object, "Wayloft update status");
    WayloftUpdateStatus status;
    status.state = read.oneOf("state", kStateNames);
    status.installedVersion = read.text("installed_version");
    status.latestVersion = read.text("latest_version");
    status.ownership = read.oneOf("ownership", distribution::ownershipNames());
    status.updateAvailable = read.boolean("update_available");
    status.compatible = read.boolean("compatible");
    status.feedURL = read.text("feed_url");
    return status;
}

namespace update_url {

std::optional<std::string> scheme(std::string_view text) {
    // parse_uri accepts only absolute URIs, so a relative reference or a bare path gives no
    // scheme.
    auto url = boost::urls::parse_uri(text);
    if (!url) return std::nullopt;
    return unicode::asciiLowercased(std::string(url->scheme()));
}

// An unparsable text has no scheme, which equals neither name, so it is not a feed URL.
bool isFeedURL(std::string_view text) {
    const auto given = scheme(text);
    return given == "https" || given == "file";
}

std::optional<std::filesystem::path> filePath(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url || scheme(text) != "file") return std::nullopt;
    const std::string host = url->encoded_host().decode();
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string path = url->path();
    if (path.empty() || path.front() != '/') return std::nullopt;
    return std::filesystem::path(path);
}

}  // namespace update_url

}  // namespace wayloft
