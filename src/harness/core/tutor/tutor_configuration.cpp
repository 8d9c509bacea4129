/*
 * Reads, validates, edits and writes the Tutor settings. decode turns the stored JSON object into
 * a configuration, throwing invalid_argument that names the first key that is missing, null or of
 * the wrong type; keys it does not ask for are ignored. toJSON writes it back through the envelope
 * form, trading "version" for "schema_version" and adding "enabled". enabling applies the words of
 * `wlft tutor enable` to a copy, walking them once with EnableWords, and ends in validated, which
 * checks the timeout, schema version and both roles' ranges. decode itself never calls validated.
 */
#include "harness/core/tutor/tutor_configuration.hpp"

#include "harness/core/error.hpp"
#include "harness/core/unicode.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <stdexcept>

namespace wayloft {
namespace {

// ---- reading the stored document ----

[[noreturn]] void mismatch(std::string_view key) {
    // Every decoding failure comes through here, so the message names the key that did not fit.
    throw std::invalid_argument("Tutor settings do not match at \"" + std::string(key) + "\"");
}

const boost::json::value& member(const boost::json::object& object, std::string_view key) {
    auto found = object.find(key);
    // An explicit null fails the same way as a missing key.
    if (found == object.end() || found->value().is_null()) mismatch(key);
    return found->value();
}

const boost::json::object& objectMember(const boost::json::object& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_object()) mismatch(key);
    return value.get_object();
}

std::string_view textMember(const boost::json::object& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_string()) mismatch(key);
    return value.get_string();
}

bool booleanMember(const boost::json::object& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_bool()) mismatch(key);
    return value.get_bool();
}

// A whole number in the signed 64-bit range, written with or without a fraction of zero.
std::int64_t integerMember(const boost::json::object& object, std::string_view key) {
    const auto& value = member(object, key);
    // Negative and small numbers arrive as int64; a uint64 is taken only up to INT64_MAX, so
    // 9223372036854775808 is refused.
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get_uint64());
    if (value.is_double()) {
        double d = value.get_double();
        // -2^63 is exact in a double and in range, while 2^63 is not, hence the strict upper
        // bound. For example, 3.0 yields 3 and 3.5 fails.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    // mismatch never returns, so no value is needed after it.
    mismatch(key);
}

// Any JSON number is taken with no range check; judging the value is left to validated.
double numberValue(const boost::json::value& value, std::string_view key) {
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    if (value.is_double()) return value.get_double();
    mismatch(key);
}

WayloftTutorRole decodeRole(const boost::json::object& object) {
    // Each role object needs all three keys; a fraction-free double such as 4096.0 is accepted for
    // the counts.
    return {std::string(textMember(object, "model")), integerMember(object, "max_completion_tokens"),
            integerMember(object, "max_tool_calls")};
}

boost::json::object encodeRole(const WayloftTutorRole& role) {
    return {{"model", role.model},
            {"max_completion_tokens", role.maxCompletionTokens},
            {"max_tool_calls", role.maxToolCalls}};
}

// ---- `wlft tutor enable` words ----

std::optional<std::int64_t> wholeInteger(std::string_view word) {
    // Only an optional sign followed by ASCII digits passes, so " 5", "5x", "1e3" and "--5" are
    // refused before parsing.
    std::string_view digits = word;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes the "-" but not the "+"; the digits were checked above.
    if (word.front() == '+') word.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars reports an overflow such as "9223372036854775808" as an error, which becomes
    // nullopt.
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The whole word in the C locale's floating-point form; strtod_l also reads "inf", "nan"
// and hexadecimal forms, which validation then judges.
std::optional<double> wholeNumber(const std::string& word) {
    // The C locale is built once so "." is always the decimal point: "1.5" parses even under a
    // locale that writes "1,5".
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l would skip leading spaces, so they are refused here; the end check below refuses
    // trailing ones, e.g. "5 ".
    if (word.empty() || std::isspace(static_cast<unsigned char>(word.front()))) return std::nullopt;
    char* end = nullptr;
    double value = strtod_l(word.c_str(), &end, cLocale);
    // Nothing read, or text left over such as "5s", makes the word unusable.
    if (end == word.c_str() || *end != '\0') return std::nullopt;
    return value;
}

// A cursor over the option words; it keeps a reference, so the vector must outlive it, as the
// arguments do in enabling.
class EnableWords {
public:
    explicit EnableWords(const std::vector<std::string>& words) : words_(words) {}

    bool atEnd() const { return index_ >= words_.size(); }
    const std::string& next() { return words_[index_++]; }

    // A following word that starts with "--" counts as a missing value, so "--advisor-model
    // --json" fails and a model name cannot begin with "--".
    std::string text(const std::string& option) {
        if (atEnd() || words_[index_].starts_with("--"))
            throw WayloftError::commandFailed("Tutor option " + option + " requires a value");
        return next();
    }

    // The word is checked before it is consumed, so a failure leaves the cursor where it was.
    std::int64_t integer(const std::string& option) {
        std::optional<std::int64_t> value;
        if (!atEnd()) value = wholeInteger(words_[index_]);
        if (!value) throw WayloftError::commandFailed("Tutor option " + option + " requires an integer");
        ++index_;
        return *value;
    }

private:
    const std::vector<std::string>& words_;
    std::size_t index_ = 0;
};

void checkRole(const WayloftTutorRole& role, const std::string& name) {
    // A model of only whitespace is refused like an empty one.
    if (unicode::trimmedWhitespace(role.model).empty())
        throw WayloftError::commandFailed("Tutor " + name + " model cannot be empty");
    // Both counts are inclusive ranges: 1 to 65536 tokens and 1 to 25 tool calls.
    if (role.maxCompletionTokens < 1 || role.maxCompletionTokens > 65536)
        throw WayloftError::commandFailed("Tutor " + name + " max completion tokens must be between 1 and 65536");
    if (role.maxToolCalls < 1 || role.maxToolCalls > 25)
        throw WayloftError::commandFailed("Tutor " + name + " max tool calls must be between 1 and 25");
}

}  // namespace

std::string_view rawValue(WayloftTutorBackend backend) {
    // openRouter gives "openrouter" and every other value "bespoke"; decode reads back the same
    // two words.
    return backend == WayloftTutorBackend::openRouter ? "openrouter" : "bespoke";
}

std::string_view rawValue(WayloftTutorConsultationPolicy policy) {
    return policy == WayloftTutorConsultationPolicy::automatic ? "automatic" : "required";
}

// Checks run timeout, schema version, advisor, worker, and the first failure is thrown; returning
// *this lets a caller check and use the value in one expression.
const WayloftTutorConfiguration& WayloftTutorConfiguration::validated() const {
    // An unset timeout passes; NaN, infinity, 0 and negatives fail.
    if (upstreamTimeoutSeconds && !(std::isfinite(*upstreamTimeoutSeconds) && *upstreamTimeoutSeconds > 0))
        throw WayloftError::commandFailed("Tutor upstream timeout must be a finite positive number of seconds");
    if (schemaVersion != currentSchemaVersion)
        throw WayloftError::commandFailed("Unsupported Tutor configuration schema: " + std::to_string(schemaVersion));
    checkRole(advisor, "advisor");
    checkRole(worker, "worker");
    return *this;
}

// Works on a copy and marks it enabled even when no words are given; a repeated option keeps its
// last value.
WayloftTutorConfiguration WayloftTutorConfiguration::enabling(const std::vector<std::string>& arguments) const {
    WayloftTutorConfiguration result = *this;
    result.enabled = true;
    bool automatic = false, required = false, web = false, noWeb = false;
    EnableWords words(arguments);
    while (!words.atEnd()) {
        // Copied, because the calls below move the cursor and read further words.
        const std::string word = words.next();
        if (word == "--advisor-model") result.advisor.model = words.text(word);
        else if (word == "--worker-model") result.worker.model = words.text(word);
        else if (word == "--advisor-max-completion-tokens") result.advisor.maxCompletionTokens = words.integer(word);
        else if (word == "--advisor-max-tool-calls") result.advisor.maxToolCalls = words.integer(word);
        else if (word == "--worker-max-completion-tokens") result.worker.maxCompletionTokens = words.integer(word);
        else if (word == "--worker-max-tool-calls") result.worker.maxToolCalls = words.integer(word);
        else if (word == "--upstream-timeout-seconds") {
            // "-5" does not start with "--", so it reaches wholeNumber, parses as -5 and is then
            // refused by validated.
            auto seconds = wholeNumber(words.text(word));
            if (!seconds) throw WayloftError::commandFailed("Tutor upstream timeout requires a number of seconds");
            result.upstreamTimeoutSeconds = *seconds;
        } else if (word == "--default-upstream-timeout") result.upstreamTimeoutSeconds.reset();
        else if (word == "--automatic") {
            automatic = true;
            result.consultationPolicy = WayloftTutorConsultationPolicy::automatic;
        } else if (word == "--required") {
            required = true;
            result.consultationPolicy = WayloftTutorConsultationPolicy::required;
        } else if (word == "--worker-web") {
            web = true;
            result.workerWebAccess = true;
        } else if (word == "--no-worker-web") {
            noWeb = true;
            result.workerWebAccess = false;
        } else if (word != "--json") {
            throw WayloftError::commandFailed("Unknown Tutor option: " + word);
        }
    }
    // Checked after the loop, so conflicting options fail in either order, e.g. "--required
    // --automatic".
    if (automatic && required) throw WayloftError::commandFailed("Choose either --automatic or --required, not both");
    if (web && noWeb) throw WayloftError::commandFailed("Choose either --worker-web or --no-worker-web, not both");
    // The result is returned only when valid; validated throws otherwise.
    result.validated();
    return result;
}

WayloftTutorConfiguration WayloftTutorConfiguration::decode(const boost::json::value& value) {
    // Shape errors here are invalid_argument, unlike the WayloftError of the enable path.
    if (!value.is_object()) throw std::invalid_argument("Tutor settings are not a JSON object");
    const auto& object = value.get_object();
    WayloftTutorConfiguration configuration;
    // The version is read but not compared, so an unsupported schema still decodes.
    configuration.schemaVersion = integerMember(object, "schema_version");
    configuration.enabled = booleanMember(object, "enabled");
    auto backend = textMember(object, "backend");
    if (backend == "openrouter") configuration.backend = WayloftTutorBackend::openRouter;
    else if (backend == "bespoke") configuration.backend = WayloftTutorBackend::bespoke;
    else mismatch("backend");
    auto policy = textMember(object, "consultation_policy");
    if (policy == "automatic") configuration.consultationPolicy = WayloftTutorConsultationPolicy::automatic;
    else if (policy == "required") configuration.consultationPolicy = WayloftTutorConsultationPolicy::required;
    else mismatch("consultation_policy");
    configuration.advisor = decodeRole(objectMember(object, "advisor"));
    configuration.worker = decodeRole(objectMember(object, "worker"));
    configuration.workerWebAccess = booleanMember(object, "worker_web_access");
    // Absent or null means no override; reset guarantees that, whatever a default configuration
    // holds.
    configuration.upstreamTimeoutSeconds.reset();
    if (auto found = object.find("upstream_timeout_seconds"); found != object.end() && !found->value().is_null())
        configuration.upstreamTimeoutSeconds = numberValue(found->value(), "upstream_timeout_seconds");
    return configuration;
}

// The stored document is the envelope with "schema_version" for "version", and "enabled".
boost::json::value toJSON(const WayloftTutorConfiguration& configuration, DateStyle style) {
    // Reusing the envelope encoder keeps both documents alike apart from the renamed version key
    // and "enabled".
    auto object = toJSON(WayloftTutorEnvelope::from(configuration), style).as_object();
    object.erase("version");
    object["schema_version"] = configuration.schemaVersion;
    object["enabled"] = configuration.enabled;
    return object;
}

WayloftTutorEnvelope WayloftTutorEnvelope::from(const WayloftTutorConfiguration& configuration) {
    return {configuration.schemaVersion,   configuration.backend, configuration.consultationPolicy,
            configuration.advisor,         configuration.worker,  configuration.workerWebAccess,
            configuration.upstreamTimeoutSeconds};
}

// The date style is not used by this encoder.
boost::json::value toJSON(const WayloftTutorEnvelope& envelope, DateStyle) {
    boost::json::object object{
        {"version", envelope.version},
        {"backend", rawValue(envelope.backend)},
        {"consultation_policy", rawValue(envelope.consultationPolicy)},
        {"advisor", encodeRole(envelope.advisor)},
        {"worker", encodeRole(envelope.worker)},
        {"worker_web_access", envelope.workerWebAccess},
    };
    // An unset timeout leaves the key out, which decode reads back as unset.
    if (envelope.upstreamTimeoutSeconds) object["upstream_timeout_seconds"] = *envelope.upstreamTimeoutSeconds;
    return object;
}

}  // namespace wayloft
