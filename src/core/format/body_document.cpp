#include "core/format/body_document.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace corvane {

namespace {

bool sameFormatting(const json::WriteOptions& a, const json::WriteOptions& b) {
    return a.pretty == b.pretty && a.escapeSlashes == b.escapeSlashes &&
           a.integralDoublesWithoutFraction == b.integralDoublesWithoutFraction;
}

bool keyOrder(const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
    // The writer's order: keys as unsigned bytes.
    return std::string_view(a->key()) < std::string_view(b->key());
}

bool keysSorted(const boost::json::object& object) {
    const boost::json::key_value_pair* previous = nullptr;
    for (const auto& member : object) {
        if (previous && !keyOrder(previous, &member)) return false;
        previous = &member;
    }
    return true;
}

// Puts every object's members in byte order of their keys, as a sorted write reads back.
void sortKeys(boost::json::value& value) {
    if (auto* array = value.if_array()) {
        for (auto& element : *array) sortKeys(element);
        return;
    }
    auto* object = value.if_object();
    if (!object) return;
    for (auto& member : *object) sortKeys(member.value());
    if (keysSorted(*object)) return;
    std::vector<boost::json::key_value_pair*> members;
    members.reserve(object->size());
    for (auto& member : *object) members.push_back(&member);
    std::sort(members.begin(), members.end(), keyOrder);
    boost::json::object sorted(object->storage());
    sorted.reserve(object->size());
    for (auto* member : members) sorted.emplace(member->key(), std::move(member->value()));
    *object = std::move(sorted);
}

bool keysSortedEverywhere(const boost::json::value& value) {
    if (const auto* array = value.if_array()) {
        return std::all_of(array->begin(), array->end(), [](const auto& element) { return keysSortedEverywhere(element); });
    }
    const auto* object = value.if_object();
    if (!object) return true;
    if (!keysSorted(*object)) return false;
    return std::all_of(object->begin(), object->end(),
                       [](const auto& member) { return keysSortedEverywhere(member.value()); });
}

bool isNegativeZero(double number) { return number == 0 && std::signbit(number); }

// The value a double's written form reads back as: 2.0 is written "2" and read as an integer.
void readBack(boost::json::value& value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get_double()).ptr;
    const std::string_view printed(buffer, static_cast<std::size_t>(end - buffer));
    if (printed.find_first_of(".e") == std::string_view::npos) value = json::parse(printed);
}

// Gives whole doubles the value their written form reads back as and returns the nesting depth
// of containers. -0.0 is left alone (its text "-0" reads back as 0, which writes differently),
// and reported, until a further write happens.
std::size_t settleValues(boost::json::value& value, bool& negativeZero) {
    switch (value.kind()) {
    case boost::json::kind::object: {
        std::size_t deepest = 0;
        for (auto& member : value.get_object()) deepest = std::max(deepest, settleValues(member.value(), negativeZero));
        return deepest + 1;
    }
    case boost::json::kind::array: {
        std::size_t deepest = 0;
        for (auto& element : value.get_array()) deepest = std::max(deepest, settleValues(element, negativeZero));
        return deepest + 1;
    }
    case boost::json::kind::double_:
        if (isNegativeZero(value.get_double())) negativeZero = true;
        else readBack(value);
        return 0;
    default: return 0;
    }
}

void readBackNegativeZeros(boost::json::value& value) {
    if (auto* object = value.if_object()) {
        for (auto& member : *object) readBackNegativeZeros(member.value());
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array) readBackNegativeZeros(element);
    } else if (value.is_double() && isNegativeZero(value.get_double())) {
        readBack(value);
    }
}

// Bodies up to this size take their values from one block sized for them; larger ones use the
// heap, whose freed pages the proxy gives back after large requests (a block of that size held
// the idle proxy's resident size up in the hardening test).
constexpr std::size_t monotonicBodyLimit = 1024 * 1024;

boost::json::storage_ptr resourceFor(std::size_t bodySize) {
    if (bodySize > monotonicBodyLimit) return {};
    return boost::json::make_shared_resource<boost::json::monotonic_resource>(
        std::max<std::size_t>(4096, bodySize + bodySize / 2));
}

// Null when the text is not JSON.
boost::json::value parsedOrNull(std::string_view text, const boost::json::storage_ptr& storage) {
    try {
        return json::parse(text, json::maxParseDepth, storage);
    } catch (const json::ParseError&) {
        return boost::json::value(storage);
    }
}

}  // namespace

BodyDocument::BodyDocument(std::string body)
    : storage_(resourceFor(body.size())), original_(std::move(body)), value_(parsedOrNull(original_, storage_)) {
    readable_ = value_.is_object() || value_.is_array();
}

BodyDocument BodyDocument::borrowing(std::string_view body) {
    BodyDocument document(Built{}, parsedOrNull(body, resourceFor(body.size())));
    document.readable_ = document.value_.is_object() || document.value_.is_array();
    document.borrowed_ = body;
    return document;
}

BodyDocument BodyDocument::written(boost::json::value value, const json::WriteOptions& options) {
    BodyDocument document(Built{}, std::move(value));
    document.readable_ = document.value_.is_object() || document.value_.is_array();
    document.rewritten(options);
    return document;
}

BodyDocument::BodyDocument(Built, boost::json::value value)
    : storage_(value.storage()), value_(std::move(value)) {}

bool BodyDocument::readable() {
    settle();
    return readable_;
}

const boost::json::value& BodyDocument::view() {
    settle();
    ordered();
    return value_;
}

const boost::json::value& BodyDocument::viewByName() {
    settle();
    return value_;
}

boost::json::value& BodyDocument::value() {
    settle();
    ordered();
    text_.reset();
    return value_;
}

void BodyDocument::rewritten(const json::WriteOptions& options) {
    settle();
    // An unsorted write keeps the order the previous one gave.
    if (!options.sortedKeys) ordered();
    // The text this write stands for was made from what the previous write read back as.
    if (negativeZeros_) readBackNegativeZeros(value_);
    negativeZeros_ = false;
    rewritten_ = true;
    options_ = options;
    sortPending_ = options.sortedKeys;
    settled_ = false;
    text_.reset();
}

void BodyDocument::rewritten(const json::WriteOptions& options, std::string text) {
    rewritten(options);
    text_ = std::move(text);
}

std::optional<std::string> BodyDocument::writeIfChanged(const json::WriteOptions& options) {
    if (rewritten_) {
        settle();
        if (!negativeZeros_ && sameFormatting(options_, options) &&
            (!options.sortedKeys || options_.sortedKeys || keysSortedEverywhere(value_)))
            return std::nullopt;
        ordered();
        readBackNegativeZeros(value_);
        negativeZeros_ = false;
        text_.reset();
        return json::write(value_, options);
    }
    auto text = json::write(value_, options);
    if (text == (borrowed_ ? *borrowed_ : std::string_view(original_))) return std::nullopt;
    return text;
}

void BodyDocument::settle() {
    if (settled_) return;
    settled_ = true;
    if (settleValues(value_, negativeZeros_) > json::maxParseDepth) readable_ = false;
}

// Deferred until a reader walks members or a step changes the document: a document written
// next anyway leaves the sorting to the writer, which costs less than rebuilding every object.
void BodyDocument::ordered() {
    if (!sortPending_) return;
    sortPending_ = false;
    sortKeys(value_);
}

const std::string& BodyDocument::text() {
    if (!rewritten_) {
        if (borrowed_) {
            original_.assign(*borrowed_);
            borrowed_.reset();
        }
        return original_;
    }
    if (!text_) {
        auto options = options_;
        options.sortedKeys = options.sortedKeys || sortPending_;
        text_ = json::write(value_, options);
    }
    return *text_;
}

std::string BodyDocument::take() && {
    if (!rewritten_) return borrowed_ ? std::string(*borrowed_) : std::move(original_);
    if (text_) return std::move(*text_);
    auto options = options_;
    options.sortedKeys = options.sortedKeys || sortPending_;
    return json::write(value_, options);
}

}  // namespace corvane
