// Property lists over any bytes, binary or XML. The reader refuses with PropertyListError alone;
// what it reads, written back in either form, reads to the same tree, and the writer refuses
// only text that is not UTF-8 and integers above the signed range. A user-defaults domain of
// those bytes changed in one key keeps every other key with its kind and value, or is refused
// and left byte for byte as it was. The same bytes also drive a generator of binary lists whose
// texts carry their lengths in every form the format has, and whose trailer fields (offset and
// reference sizes, object count, top object, table offset) and references are varied; what such
// a list must read as is known from how it was made, without libplist.
#include "core/platform/property_list.hpp"

#include "core/format/text.hpp"

#include "fuzz_support.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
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

// The trailer and references of a generated list. A zero input byte keeps every field as a
// writer makes it; otherwise each field may be varied on its own: offsets and references from 0 to
// 40 bytes wide (libplist reads the low bytes of wider ones), the object count, the top object,
// the offset table's place, the key's offset and the dictionary's reference to its value.
struct GeneratedTrailer {
    unsigned offsetSize = 0;  // 0 until the list is laid out: as wide as its offsets need
    unsigned referenceSize = 1;
    std::uint64_t objects = 3;
    std::uint64_t top = 0;
    std::uint64_t valueReference = 2;
    std::optional<std::uint64_t> table;      // where the trailer says the table is; the true place otherwise
    std::optional<std::uint64_t> keyOffset;  // where the table says the key is: before the objects or past them
    bool variedOffsetSize = false;
};

constexpr std::uint64_t kObjectCounts[] = {0, 1, 2, 4, (std::uint64_t{1} << 32) + 3, std::uint64_t{1} << 63};

GeneratedTrailer generatedTrailer(Input& input) {
    GeneratedTrailer trailer;
    const unsigned varied = input.next();
    if (varied & 1) {
        trailer.offsetSize = input.next() % 41;
        trailer.variedOffsetSize = true;
    }
    if (varied & 2) trailer.referenceSize = input.next() % 41;
    if (varied & 4) trailer.objects = kObjectCounts[input.next() % std::size(kObjectCounts)];
    if (varied & 8) {
        const unsigned top = input.next();
        trailer.top = top < 250 ? 1 + top % 5 : std::uint64_t{1} << (top - 200);
    }
    if (varied & 16) trailer.valueReference = std::array<std::uint64_t, 4>{0, 1, 3, 0xFF}[input.next() % 4];
    if (varied & 32) trailer.table = input.next() % 9;  // in the header; a table past its place is below
    if (varied & 64) trailer.table = std::uint64_t{1} << (8 + input.next() % 56);
    if (varied & 128) trailer.keyOffset = input.next();  // placed once the table is known
    return trailer;
}

void appendBigEndian(std::string& out, std::uint64_t number, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out += static_cast<char>(i < 8 ? (number >> (8 * i)) & 0xFF : 0);
}

// bplist00 of one dictionary {key: value} laid out as `trailer` says.
std::string binaryDictionary(const GeneratedText& key, const GeneratedText& value, GeneratedTrailer& trailer) {
    std::string out = "bplist00";
    const std::size_t references = trailer.referenceSize;
    std::uint64_t offsets[] = {out.size(), out.size() + 1 + 2 * references, 0};
    offsets[2] = offsets[1] + key.object.size();
    out += '\xD1';
    appendBigEndian(out, 1, references);
    appendBigEndian(out, trailer.valueReference, references);
    out += key.object + value.object;
    const std::uint64_t table = out.size();
    const unsigned needed = table < 0x100 ? 1 : table < 0x10000 ? 2 : 4;
    // A width below the one needed would cut the offsets to other places: the needed one instead.
    if (trailer.offsetSize >= 1 && trailer.offsetSize < needed) trailer.offsetSize = needed;
    if (!trailer.variedOffsetSize) trailer.offsetSize = needed;
    if (trailer.keyOffset) {
        // Kept within what the offset's width holds, or it would lead somewhere else.
        const std::uint64_t byte = *trailer.keyOffset;
        std::uint64_t at = byte < 128 ? byte % 8 : table + byte % 200;
        if (trailer.offsetSize < 8) at = std::min(at, (std::uint64_t{1} << (8 * trailer.offsetSize)) - 1);
        trailer.keyOffset = at;
        offsets[1] = at;
    }
    // A table placed past its own end, so no entry is read from the wrong place.
    if (trailer.table && *trailer.table > 8)
        trailer.table = std::max<std::uint64_t>(*trailer.table, table + 3 * trailer.offsetSize + 1);
    for (const auto offset : offsets) appendBigEndian(out, offset, trailer.offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(trailer.offsetSize);
    out += static_cast<char>(trailer.referenceSize);
    appendBigEndian(out, trailer.objects, 8);
    appendBigEndian(out, trailer.top, 8);
    appendBigEndian(out, trailer.table.value_or(table), 8);
    return out;
}

// What a generated list reads as, known from how it was made: nullopt when it is damaged. The
// reader follows offsets, references and lengths of 1 to 8 bytes only, every object inside the
// file, references below the count and no cycle, and refuses any text holding a NUL or with a
// length wider than 8 bytes; only the texts reached from the top object count.
std::optional<boost::json::value> expectedRead(const GeneratedText& key, const GeneratedText& value,
                                               const GeneratedTrailer& trailer) {
    if (trailer.offsetSize == 0 || trailer.offsetSize > 8 || trailer.referenceSize == 0 || trailer.referenceSize > 8 ||
        trailer.table || trailer.objects == 0 || trailer.objects > 3 || trailer.top >= trailer.objects)
        return std::nullopt;
    // Every offset the count covers must lead into the objects.
    if (trailer.keyOffset && trailer.objects > 1) return std::nullopt;
    const auto text = [&](std::uint64_t index) -> std::optional<boost::json::value> {
        const auto& generated = index == 1 ? key : value;
        if (index >= trailer.objects || generated.holdsNul || generated.wideLength) return std::nullopt;
        return boost::json::value(boost::json::string(generated.utf8));
    };
    if (trailer.top != 0) return text(trailer.top);
    if (trailer.valueReference == 0) return std::nullopt;  // the dictionary holds itself
    const auto readKey = text(1);
    const auto readValue = text(trailer.valueReference);
    if (!readKey || !readValue || trailer.valueReference > 2) return std::nullopt;
    return boost::json::value(boost::json::object{{readKey->get_string(), *readValue}});
}

// A generated list reads as it was made; a damaged one is refused, and a change leaves it as it was.
void checkGeneratedLists(std::string_view bytes) {
    Input input(bytes);
    const auto key = generatedText(input);
    const auto value = generatedText(input);
    auto trailer = generatedTrailer(input);
    const auto list = binaryDictionary(key, value, trailer);
    const auto expected = expectedRead(key, value, trailer);
    const auto read = decoded(list, false);
    if (expected) {
        requireProperty(read && *read == *expected, "a generated list the reader can follow reads as it was made");
    } else {
        requireProperty(!read, "a generated list the reader cannot follow, or holding a NUL, is damaged");
    }
    checkOneKeyChange(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto tree = decoded(bytes, false)) checkWriteBack(*tree);
    checkOneKeyChange(bytes);
    checkGeneratedLists(bytes);
    return 0;
}
