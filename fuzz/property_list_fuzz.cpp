// Property lists over any bytes, binary or XML. The reader refuses with PropertyListError alone;
// what it reads, written back in either form, reads to the same tree, and the writer refuses
// only text that is not UTF-8 and integers above the signed range. A user-defaults domain of
// those bytes changed in one key keeps every other key with its kind and value, or is refused
// and left byte for byte as it was.
#include "core/platform/property_list.hpp"

#include "core/format/text.hpp"

#include "fuzz_support.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr std::string_view kDomain = "fuzz.domain";
constexpr std::string_view kChangedKey = "CorvaneFuzzKey";

// Equal trees, a NaN equal to a NaN.
bool same(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && b.is_double() && std::isnan(a.get_double()) && std::isnan(b.get_double())) return true;
    if (a.is_object() && b.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (const auto& member : x) {
            const auto* other = y.if_contains(member.key());
            if (!other || !same(member.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i])) return false;
        return true;
    }
    return a == b;
}

// What the writer keeps as it is: UTF-8 text without NUL and, unless only text counts,
// integers in the signed range.
bool writable(const boost::json::value& value, bool onlyText = false) {
    switch (value.kind()) {
    case boost::json::kind::object:
        for (const auto& member : value.get_object())
            if (!text::isValidUtf8(member.key()) || !writable(member.value(), onlyText)) return false;
        return true;
    case boost::json::kind::array:
        for (const auto& element : value.get_array())
            if (!writable(element, onlyText)) return false;
        return true;
    case boost::json::kind::string:
        return text::isValidUtf8(value.get_string());
    case boost::json::kind::uint64:
        return onlyText || value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    default:
        return true;
    }
}

std::optional<boost::json::value> decoded(std::string_view bytes, bool typed) {
    plist::ReadOptions options;
    options.typedDataAndDates = typed;
    try {
        return plist::decode(bytes, "fuzz.plist", options);
    } catch (const plist::PropertyListError&) {
        return std::nullopt;
    } catch (...) {
        brokenProperty("the reader refuses with PropertyListError alone");
    }
}

void checkWriteBack(const boost::json::value& tree) {
    for (const bool xml : {false, true}) {
        std::string bytes;
        try {
            bytes = plist::encode(tree, xml, "fuzz.plist");
        } catch (const plist::PropertyListError&) {
            requireProperty(!writable(tree), "the writer refuses only what it cannot keep");
            continue;
        }
        const auto again = decoded(bytes, false);
        requireProperty(again && same(*again, tree), "what was read, written back, reads the same");
    }
}

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void checkOneKeyChange(std::string_view bytes) {
    // The domains live in a home of their own for the run.
    static const TemporaryFolder home("property_list_fuzz");
    static const bool homeSet = ::setenv("HOME", home.path().c_str(), 1) == 0;
    requireProperty(homeSet, "the temporary home is set");
    UserDefaults defaults{std::string(kDomain)};
    fs::create_directories(defaults.path().parent_path());
    {
        std::ofstream file(defaults.path(), std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto before = decoded(bytes, true);
    const auto plain = decoded(bytes, false);
    // A change works on the tree as read, so only its text must be writable.
    const bool changeable = before && plain && plain->is_object() && writable(*plain, true);
    try {
        defaults.set(std::string(kChangedKey), "changed");
    } catch (const plist::PropertyListError&) {
        requireProperty(!changeable, "a sound domain takes a change");
        requireProperty(contents(defaults.path()) == bytes, "a refused change leaves the domain as it was");
        return;
    }
    requireProperty(changeable, "a domain that cannot be kept as it is is refused");
    auto after = decoded(contents(defaults.path()), true);
    requireProperty(after && after->is_object() && after->get_object().if_contains(kChangedKey) &&
                        after->get_object().at(kChangedKey) == "changed",
                    "the changed key holds its new value");
    auto expected = *before;
    expected.get_object().erase(kChangedKey);
    after->get_object().erase(kChangedKey);
    requireProperty(same(*after, expected), "every other key keeps its kind and value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto tree = decoded(bytes, false)) checkWriteBack(*tree);
    checkOneKeyChange(bytes);
    return 0;
}
