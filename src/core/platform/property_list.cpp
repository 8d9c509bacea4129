#include "core/platform/property_list.hpp"

#include "core/format/base64.hpp"
#include "core/format/dates.hpp"
#include "core/format/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <vector>
#include <plist/plist.h>

namespace corvane::plist {

namespace {

// Preference files are small; anything larger than this is not one of ours.
constexpr std::size_t maxFileBytes = ReadOptions{}.maxBytes;
// Keys of the typed data and date objects: plist keys are C strings, so none holds a NUL.
constexpr std::string_view dataKey("\0data", 5);
constexpr std::string_view dateKey("\0date", 5);

bool isTagged(const boost::json::value& value, std::string_view key) {
    const auto* object = value.if_object();
    return object && object->size() == 1 && object->contains(key);
}
// Nesting beyond this is refused rather than followed.
constexpr std::size_t maxDepth = 512;

struct NodeFree {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

struct MallocFree {
    void operator()(char* text) const { std::free(text); }
};
using Owned = std::unique_ptr<char, MallocFree>;

std::uint64_t bigEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// A binary property list walked from its top object as libplist reads it, before libplist does:
// libplist hands keys out as C strings and asserts that they hold no NUL, and cuts an ASCII
// string at its first NUL without a word, so every text it would reach is looked at here. The
// walk follows what writers make: offsets, references, lengths and counts of 1 to 8 bytes, every
// object inside the file before the offset table, references below the count, no cycle and no
// nesting beyond maxDepth. libplist reads wider entries too (by their low bytes), so whatever the
// walk cannot follow whole is damage, never text taken as safe.
class BinaryWalk {
public:
    explicit BinaryWalk(std::string_view bytes) : bytes_(bytes) {}

    bool walkableAndClean() {
        constexpr std::size_t headerSize = 8, trailerSize = 32;
        if (bytes_.size() < headerSize + trailerSize) return false;
        const auto trailer = bytes_.substr(bytes_.size() - trailerSize);
        offsetSize_ = static_cast<unsigned char>(trailer[6]);
        referenceSize_ = static_cast<unsigned char>(trailer[7]);
        const std::uint64_t objects = bigEndian(trailer.substr(8, 8));
        const std::uint64_t top = bigEndian(trailer.substr(16, 8));
        table_ = bigEndian(trailer.substr(24, 8));
        if (offsetSize_ == 0 || offsetSize_ > 8 || referenceSize_ == 0 || referenceSize_ > 8) return false;
        const std::uint64_t tableEnd = bytes_.size() - trailerSize;
        if (table_ <= headerSize || table_ > tableEnd || objects == 0 || top >= objects ||
            objects > (tableEnd - table_) / offsetSize_)
            return false;
        for (std::uint64_t i = 0; i < objects; ++i) {
            const auto at = offset(i);
            if (at < headerSize || at >= table_) return false;
        }
        heights_.assign(objects, unvisited);
        return visit(top, 0);
    }

private:
    // How deep each object nests, 0 before it is walked; maxDepth fits well below onPath.
    static constexpr std::uint16_t unvisited = 0, onPath = std::numeric_limits<std::uint16_t>::max();
    static_assert(maxDepth + 1 < onPath);

    std::uint64_t offset(std::uint64_t index) const {
        return bigEndian(bytes_.substr(table_ + index * offsetSize_, offsetSize_));
    }

    // Whether object `index`, met `depth` containers deep, and all it holds can be followed and
    // hold no NUL in any text. heights_ keeps, for each object done, how deep it nests, so an
    // object many containers share is walked once.
    bool visit(std::uint64_t index, std::size_t depth) {
        if (depth > maxDepth || heights_[index] == onPath) return false;  // too deep, or a cycle
        if (heights_[index] == unvisited) {
            heights_[index] = onPath;
            const auto height = walkObject(offset(index), depth);
            if (!height) return false;
            heights_[index] = static_cast<std::uint16_t>(*height);
        }
        return depth + heights_[index] <= maxDepth + 1;
    }

    // Whether `size` bytes from `at` lie inside the objects, before the offset table.
    bool fits(std::uint64_t at, std::uint64_t size) const { return at <= table_ && size <= table_ - at; }

    // The count or length in a marker's low half, or in the integer object after it; nullopt for
    // one outside the objects or wider than 8 bytes.
    std::optional<std::uint64_t> length(std::uint64_t& at) const {
        const unsigned low = static_cast<unsigned char>(bytes_[at]) & 0xF;
        ++at;
        if (low != 0xF) return low;
        if (!fits(at, 1)) return std::nullopt;
        const unsigned marker = static_cast<unsigned char>(bytes_[at]);
        if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) return std::nullopt;
        const std::size_t width = std::size_t{1} << (marker & 0xF);
        if (!fits(at + 1, width)) return std::nullopt;
        const auto value = bigEndian(bytes_.substr(at + 1, width));
        at += 1 + width;
        return value;
    }

    // The object at `at`: how many containers deep it nests (1 for one that holds none), or
    // nullopt when it cannot be followed or holds a NUL in a text.
    std::optional<std::size_t> walkObject(std::uint64_t at, std::size_t depth) {
        const unsigned marker = static_cast<unsigned char>(bytes_[at]);
        const unsigned low = marker & 0xF;
        switch (marker >> 4) {
        case 0x0:  // null, false, true, fill
            return low == 0x0 || low == 0x8 || low == 0x9 || low == 0xF ? std::optional<std::size_t>(1) : std::nullopt;
        case 0x1:  // integer
        case 0x2:  // real
            return low <= 4 && fits(at + 1, std::uint64_t{1} << low) ? std::optional<std::size_t>(1) : std::nullopt;
        case 0x3:  // date
            return low == 0x3 && fits(at + 1, 8) ? std::optional<std::size_t>(1) : std::nullopt;
        case 0x8:  // identifier
            return fits(at + 1, low + 1) ? std::optional<std::size_t>(1) : std::nullopt;
        case 0x4:  // data
        case 0x5:  // ASCII text
        case 0x6: {  // UTF-16 text
            const std::size_t unit = (marker >> 4) == 0x6 ? 2 : 1;
            const auto units = length(at);
            if (!units || *units > (table_ - at) / unit) return std::nullopt;
            if ((marker >> 4) == 0x4) return 1;
            const auto text = bytes_.substr(at, *units * unit);
            for (std::size_t c = 0; c < text.size(); c += unit)
                if (text[c] == '\0' && (unit == 1 || text[c + 1] == '\0')) return std::nullopt;
            return 1;
        }
        case 0xA:    // array
        case 0xC:    // set
        case 0xD: {  // dictionary: its keys' references, then its values'
            const auto count = length(at);
            const std::uint64_t perMember = (marker >> 4) == 0xD ? 2 : 1;
            if (!count || *count > (table_ - at) / referenceSize_ / perMember) return std::nullopt;
            std::size_t height = 1;
            for (std::uint64_t i = 0; i < *count * perMember; ++i) {
                const auto reference = bigEndian(bytes_.substr(at + i * referenceSize_, referenceSize_));
                if (reference >= heights_.size() || !visit(reference, depth + 1)) return std::nullopt;
                height = std::max<std::size_t>(height, 1 + heights_[reference]);
            }
            return height;
        }
        default:
            return std::nullopt;
        }
    }

    std::string_view bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t referenceSize_ = 0;
    std::uint64_t table_ = 0;
    std::vector<std::uint16_t> heights_;
};

bool isBinary(std::string_view bytes) { return bytes.substr(0, 8) == "bplist00"; }

// The one question every reader asks before libplist sees the bytes: a binary list must be
// walkable whole with no NUL in any text, and XML cannot hold a NUL anywhere. Anything else is
// damage.
bool walkableAndClean(std::string_view bytes) {
    return isBinary(bytes) ? BinaryWalk(bytes).walkableAndClean() : bytes.find('\0') == std::string_view::npos;
}

// A string node's text with its length; a NUL in it (which the byte check above rules out) is
// refused rather than handed on cut short.
std::string_view stringText(plist_t node) {
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    const std::string_view view(text ? text : "", text ? length : 0);
    if (view.find('\0') != std::string_view::npos) throw PropertyListError("A property list string holds a NUL character.");
    return view;
}

template <typename Visit>
void forEachMember(plist_t dict, Visit visit) {
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dict, &iterator);
    const std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
    for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(dict, iterator, &rawKey, &item);
        const Owned key(rawKey);
        if (!item) return;
        if (!visit(std::string_view(key ? key.get() : ""), item)) return;
    }
}

// What the writers keep as it is: the binary writer turns text into UTF-16 and stops at the first
// byte that is not UTF-8, and a file the XML writer filled with such bytes no reader accepts.
bool writable(std::string_view text) { return text.find('\0') == std::string_view::npos && text::isValidUtf8(text); }

bool holdsOnlyWritableText(plist_t node, std::size_t depth) {
    if (depth > maxDepth) return false;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        bool all = true;
        forEachMember(node, [&](std::string_view key, plist_t item) {
            all = writable(key) && holdsOnlyWritableText(item, depth + 1);
            return all;
        });
        return all;
    }
    case PLIST_ARRAY:
        for (uint32_t i = 0, size = plist_array_get_size(node); i < size; ++i)
            if (!holdsOnlyWritableText(plist_array_get_item(node, i), depth + 1)) return false;
        return true;
    case PLIST_STRING:
        return writable(stringText(node));
    default:
        return true;
    }
}

boost::json::value toJson(plist_t node, std::size_t depth, bool typed) {
    if (depth > maxDepth) throw PropertyListError("The property list is nested too deeply.");
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        boost::json::object object;
        forEachMember(node, [&](std::string_view key, plist_t item) {
            object[key] = toJson(item, depth + 1, typed);
            return true;
        });
        return object;
    }
    case PLIST_ARRAY: {
        boost::json::array array;
        const uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (uint32_t i = 0; i < size; ++i) array.push_back(toJson(plist_array_get_item(node, i), depth + 1, typed));
        return array;
    }
    case PLIST_STRING:
        return boost::json::string(stringText(node));
    case PLIST_KEY: {
        char* raw = nullptr;
        plist_get_key_val(node, &raw);
        const Owned text(raw);
        return boost::json::string(text ? text.get() : "");
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT: {
        // libplist keeps every integer as 64 bits; the files store them signed.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return static_cast<std::int64_t>(value);
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return value;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_DATE: {
        int32_t secondsSince2001 = 0, microseconds = 0;
        plist_get_date_val(node, &secondsSince2001, &microseconds);
        boost::json::string text(dates::iso8601(dates::fromSecondsSinceReferenceDate(secondsSince2001)));
        if (typed) return boost::json::object{{dateKey, std::move(text)}};
        return text;
    }
    case PLIST_DATA: {
        char* raw = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &raw, &length);
        Owned data(raw);
        boost::json::string text(base64::encode(std::string_view(data ? data.get() : "", data ? length : 0)));
        if (typed) return boost::json::object{{dataKey, std::move(text)}};
        return text;
    }
    case PLIST_NONE:
        break;
    }
    throw PropertyListError("The property list holds a value of an unknown kind.");
}

plist_t fromJson(const boost::json::value& value, std::size_t depth) {
    if (depth > maxDepth) throw PropertyListError("The value is nested too deeply for a property list.");
    switch (value.kind()) {
    case boost::json::kind::object: {
        Node dict(plist_new_dict());
        for (const auto& member : value.get_object()) {
            const std::string key(member.key());
            if (key.find('\0') != std::string::npos) throw PropertyListError("A property list key cannot hold a NUL character.");
            plist_dict_set_item(dict.get(), key.c_str(), fromJson(member.value(), depth + 1));
        }
        return dict.release();
    }
    case boost::json::kind::array: {
        Node array(plist_new_array());
        for (const auto& element : value.get_array()) plist_array_append_item(array.get(), fromJson(element, depth + 1));
        return array.release();
    }
    case boost::json::kind::string: {
        const std::string text(value.get_string());
        if (text.find('\0') != std::string::npos) throw PropertyListError("A property list string cannot hold a NUL character.");
        return plist_new_string(text.c_str());
    }
    case boost::json::kind::bool_:
        return plist_new_bool(value.get_bool() ? 1 : 0);
    case boost::json::kind::int64:
        return plist_new_uint(static_cast<uint64_t>(value.get_int64()));
    case boost::json::kind::uint64:
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw PropertyListError("The integer is too large for a property list.");
        return plist_new_uint(value.get_uint64());
    case boost::json::kind::double_:
        return plist_new_real(value.get_double());
    case boost::json::kind::null:
        break;
    }
    throw PropertyListError("A property list cannot hold null.");
}

}  // namespace

bool isData(const boost::json::value& value) { return isTagged(value, dataKey); }
bool isDate(const boost::json::value& value) { return isTagged(value, dateKey); }

namespace {

// The file's bytes; nullopt when there is none. Anything else that keeps it from being read
// throws: files::FileError, or PropertyListError for a file above maxBytes.
std::optional<std::string> readBytes(const std::filesystem::path& path, std::size_t maxBytes) {
    try {
        // Other programs write these files: anything but a regular file is refused without blocking.
        return files::readRegularFileOrThrow(path, maxBytes);
    } catch (const files::FileError& error) {
        if (error.errorNumber == ENOENT) return std::nullopt;
        if (error.errorNumber == EFBIG) throw PropertyListError("The property list at " + path.string() + " is too large.");
        throw;
    }
}

// libplist keeps a key that a binary dictionary names twice. One reader would then see the first
// value and another the last, and a change of the key would leave the other standing.
bool repeatsAKey(plist_t node, std::size_t depth) {
    if (depth > maxDepth) return false;  // refused for its depth wherever it is read
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        std::set<std::string, std::less<>> keys;
        bool repeats = false;
        forEachMember(node, [&](std::string_view key, plist_t item) {
            repeats = !keys.emplace(key).second || repeatsAKey(item, depth + 1);
            return !repeats;
        });
        return repeats;
    }
    case PLIST_ARRAY:
        for (uint32_t i = 0, size = plist_array_get_size(node); i < size; ++i)
            if (repeatsAKey(plist_array_get_item(node, i), depth + 1)) return true;
        return false;
    default:
        return false;
    }
}

Node parse(std::string_view bytes, const std::filesystem::path& path) {
    plist_t root = nullptr;
    if (bytes.size() <= std::numeric_limits<uint32_t>::max() && walkableAndClean(bytes)) {
        const auto length = static_cast<uint32_t>(bytes.size());
        if (isBinary(bytes)) plist_from_bin(bytes.data(), length, &root);
        else plist_from_xml(bytes.data(), length, &root);
    }
    Node node(root);
    if (!node || repeatsAKey(node.get(), 0))
        throw PropertyListError("The property list at " + path.string() + " is damaged.");
    return node;
}

// Every write is encoded here, so none can change text on its way to the file.
std::string encodeNode(plist_t root, bool xml, const std::filesystem::path& path) {
    if (!holdsOnlyWritableText(root, 0))
        throw PropertyListError("The property list for " + path.string() + " holds text that is not UTF-8.");
    char* raw = nullptr;
    uint32_t length = 0;
    if (xml) plist_to_xml(root, &raw, &length);
    else plist_to_bin(root, &raw, &length);
    Owned bytes(raw);
    if (!bytes) throw PropertyListError("The property list for " + path.string() + " could not be encoded.");
    return std::string(bytes.get(), length);
}

void writeNode(const std::filesystem::path& path, plist_t root, bool xml) {
    const std::string bytes = encodeNode(root, xml, path);
    try {
        if (path.has_parent_path()) files::createPrivateDirectories(path.parent_path());
        files::writeAtomically(path, bytes, 0600);
    } catch (const files::FileError& error) {
        throw PropertyListError(error.what());
    }
}

}  // namespace

boost::json::value decode(std::string_view bytes, const std::filesystem::path& source, const ReadOptions& options) {
    if (bytes.size() > std::min(options.maxBytes, maxFileBytes))
        throw PropertyListError("The property list at " + source.string() + " is too large.");
    return toJson(parse(bytes, source).get(), 0, options.typedDataAndDates);
}

std::optional<boost::json::value> readFile(const std::filesystem::path& path) { return readFile(path, ReadOptions{}); }

std::optional<boost::json::value> readFile(const std::filesystem::path& path, const ReadOptions& options) {
    std::optional<std::string> bytes;
    try {
        bytes = readBytes(path, std::min(options.maxBytes, maxFileBytes));
    } catch (const files::FileError&) {
        return std::nullopt;  // unreadable reads as missing
    }
    if (!bytes) return std::nullopt;
    return decode(*bytes, path, options);
}

std::string encode(const boost::json::value& value, bool xml, const std::filesystem::path& source) {
    const Node root(fromJson(value, 0));
    return encodeNode(root.get(), xml, source);
}

void writeFile(const std::filesystem::path& path, const boost::json::value& value, bool xml) {
    const Node root(fromJson(value, 0));
    writeNode(path, root.get(), xml);
}

}  // namespace corvane::plist

namespace corvane {

namespace {

// The domain's dictionary; nullopt when there is no file. Something other than a file at its
// place throws files::FileError (EINVAL); whatever else keeps the file from being read as it is
// throws PropertyListError, so that a change never writes over it.
std::optional<plist::Node> readDomain(const std::filesystem::path& path, const std::string& domain) {
    std::optional<plist::Node> root;
    try {
        const auto bytes = plist::readBytes(path, plist::maxFileBytes);
        if (bytes) root = plist::parse(*bytes, path);
    } catch (const files::FileError& error) {
        if (error.errorNumber == EINVAL) throw;
        throw plist::PropertyListError("The preferences of domain " + domain + " could not be read; they were left unchanged.");
    } catch (const plist::PropertyListError&) {
        throw plist::PropertyListError("The preferences of domain " + domain + " could not be read; they were left unchanged.");
    }
    if (root && plist_get_node_type(root->get()) != PLIST_DICT)
        throw plist::PropertyListError("The preferences of domain " + domain + " are not a dictionary; they were left unchanged.");
    return root;
}

}  // namespace

UserDefaults::UserDefaults(std::string domain) : domain_(std::move(domain)) {}

std::filesystem::path UserDefaults::path() const { return paths::preferencesDirectory() / (domain_ + ".plist"); }

std::optional<boost::json::value> UserDefaults::value(const std::string& key) const {
    try {
        return read(key);
    } catch (const plist::PropertyListError&) {
        // A missing key or domain, or a damaged file: all read as nothing there.
        return std::nullopt;
    }
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    const auto found = value(key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
}

boost::json::value UserDefaults::read(const std::string& key) const {
    std::optional<plist::Node> domain;
    try {
        domain = readDomain(path(), domain_);
    } catch (const files::FileError&) {
        // Not a file: no domain there.
    }
    if (!domain) throw plist::PropertyListError("Domain " + domain_ + " does not exist");
    const plist_t found = plist_dict_get_item(domain->get(), key.c_str());
    if (!found) throw plist::PropertyListError("The domain/default pair of (" + domain_ + ", " + key + ") does not exist");
    return plist::toJson(found, 1, false);
}

void UserDefaults::set(const std::string& key, const boost::json::value& value) { change(key, &value); }

bool UserDefaults::remove(const std::string& key) { return change(key, nullptr); }

// Works on the domain as libplist read it, so every other key keeps its kind and value: dates stay
// dates and data stays data.
bool UserDefaults::change(const std::string& key, const boost::json::value* value) {
    const auto file = path();
    const auto failedWrite = [&] { return plist::PropertyListError("Could not write domain " + domain_ + "; exiting"); };
    try {
        files::createPrivateDirectories(file.parent_path());
    } catch (const files::FileError&) {
        throw failedWrite();
    }
    // Two of our processes changing one domain must not lose each other's keys.
    std::optional<files::FileLock> lock;
    try {
        lock.emplace(file.parent_path() / ("." + domain_ + ".plist.lock"));
    } catch (const files::FileError&) {
        throw failedWrite();
    }
    std::optional<plist::Node> domain;
    try {
        domain = readDomain(file, domain_);
    } catch (const files::FileError&) {
        throw failedWrite();  // not a file: nothing is written over it
    }
    if (!domain) domain.emplace(plist_new_dict());
    const plist_t root = domain->get();
    if (!plist::holdsOnlyWritableText(root, 0))
        throw plist::PropertyListError("The preferences of domain " + domain_ +
                                       " hold text that is not UTF-8; they were left unchanged.");
    try {
        if (value) {
            plist_dict_set_item(root, key.c_str(), plist::fromJson(*value, 1));
        } else {
            if (!plist_dict_get_item(root, key.c_str())) return false;
            plist_dict_remove_item(root, key.c_str());
        }
        plist::writeNode(file, root, false);
    } catch (const plist::PropertyListError&) {
        throw failedWrite();
    }
    return true;
}

}  // namespace corvane
