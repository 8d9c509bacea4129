// Property lists over any bytes, binary or XML. The reader refuses with PropertyListError alone;
// what it reads, written back in either form, reads to the same tree, and the writer refuses
// only text that is not UTF-8 and integers above the signed range. A user-defaults domain of
// those bytes changed in one key keeps every other key with its kind and value, or is refused
// and left byte for byte as it was. The same bytes also drive a generator of binary lists whose
// texts carry their lengths in every form the format has; what such a list must read as is
// known from how it was made, without libplist.
#include "core/platform/property_list.hpp"

#include "core/format/text.hpp"

#include "fuzz_support.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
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

// The input read one byte at a time, zeros once it runs out.
class Input {
public:
    explicit Input(std::string_view bytes) : bytes_(bytes) {}
    unsigned next() { return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : 0; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// One text of a generated list: its object (marker, length, units) and what it must read as.
struct GeneratedText {
    std::string object;
    std::string utf8;
    bool holdsNul = false;
    bool wideLength = false;  // its length is an integer of more than 8 bytes
};

void appendUtf8(std::string& out, unsigned point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// ASCII (0x5) text of up to 31 units or UTF-16 (0x6) text of 1 to 31 (libplist takes an empty
// one for damage), any of them NUL. Its length is in the marker (below 15 only), or after it as
// an integer object 0x1n of 2^n bytes, n from 0 to 15: exact up to 8 bytes, and in the last 8
// bytes of a wider one, whose first bytes are any.
GeneratedText generatedText(Input& input) {
    GeneratedText text;
    const unsigned form = input.next();
    const bool wide = form & 1;
    const std::size_t length = wide ? 1 + input.next() % 31 : input.next() % 32;
    std::string units;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned point = input.next() & 0x7F;
        if (wide) {
            point = (point << 8 | input.next()) ^ ((form & 0x80) ? 0x8000 : 0);
            if (point >= 0xD800 && point <= 0xDFFF) point ^= 0x4000;  // surrogates pair or fail
            units += static_cast<char>(point >> 8);
        }
        units += static_cast<char>(point & 0xFF);
        text.holdsNul = text.holdsNul || point == 0;
        appendUtf8(text.utf8, point);
    }
    const char kind = wide ? 0x60 : 0x50;
    if ((form & 2) == 0 && length < 15) {
        text.object += static_cast<char>(kind | length);
    } else {
        const unsigned power = (form >> 2) & 0xF;
        const std::size_t width = std::size_t{1} << power;
        text.wideLength = width > 8;
        text.object += static_cast<char>(kind | 0xF);
        text.object += static_cast<char>(0x10 | power);
        for (std::size_t i = 8; i < width; ++i) text.object += static_cast<char>(input.next());
        for (std::size_t i = std::min<std::size_t>(width, 8); i-- > 0;)
            text.object += static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    text.object += units;
    return text;
}

// bplist00 of one dictionary {key: value}, its offsets as wide as they need to be.
std::string binaryDictionary(const GeneratedText& key, const GeneratedText& value) {
    std::string out = "bplist00";
    const std::uint64_t offsets[] = {out.size(), out.size() + 3, out.size() + 3 + key.object.size()};
    out += "\xD1\x01\x02" + key.object + value.object;
    const std::uint64_t table = out.size();
    const unsigned offsetSize = table < 0x100 ? 1 : table < 0x10000 ? 2 : 4;
    const auto bigEndian = [&](std::uint64_t number, unsigned width) {
        for (unsigned i = width; i-- > 0;) out += static_cast<char>((number >> (8 * i)) & 0xFF);
    };
    for (const auto offset : offsets) bigEndian(offset, offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += '\x01';
    bigEndian(std::size(offsets), 8);
    bigEndian(0, 8);
    bigEndian(table, 8);
    return out;
}

// A list whose texts are sound and bounded reads as its one key and value; a NUL in either
// text, or a length wider than 8 bytes, makes it damaged, and a change leaves it as it was.
void checkGeneratedLengths(std::string_view bytes) {
    Input input(bytes);
    const auto key = generatedText(input);
    const auto value = generatedText(input);
    const auto list = binaryDictionary(key, value);
    const bool sound = !key.holdsNul && !value.holdsNul && !key.wideLength && !value.wideLength;
    const auto read = decoded(list, false);
    if (sound) {
        requireProperty(read && *read == boost::json::value(boost::json::object{{key.utf8, value.utf8}}),
                        "a generated list of sound texts reads as its key and value");
    } else {
        requireProperty(!read, "a text holding a NUL or a length wider than 8 bytes makes the list damaged");
    }
    checkOneKeyChange(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto tree = decoded(bytes, false)) checkWriteBack(*tree);
    checkOneKeyChange(bytes);
    checkGeneratedLengths(bytes);
    return 0;
}
