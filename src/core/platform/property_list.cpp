#include "core/platform/property_list.hpp"

#include "core/format/base64.hpp"
#include "core/format/dates.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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

boost::json::value toJson(plist_t node, std::size_t depth, bool typed) {
    if (depth > maxDepth) throw PropertyListError("The property list is nested too deeply.");
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        boost::json::object object;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &rawKey, &item);
            Owned key(rawKey);
            if (!item) break;
            object[key ? key.get() : ""] = toJson(item, depth + 1, typed);
        }
        std::free(iterator);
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
    case PLIST_KEY: {
        char* raw = nullptr;
        if (plist_get_node_type(node) == PLIST_KEY) plist_get_key_val(node, &raw);
        else plist_get_string_val(node, &raw);
        Owned text(raw);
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

std::optional<boost::json::value> parse(const std::optional<std::string>& bytes, const std::filesystem::path& path,
                                        bool typed) {
    if (!bytes) return std::nullopt;
    plist_t root = nullptr;
    const auto length = static_cast<uint32_t>(bytes->size());
    if (bytes->size() >= 8 && std::memcmp(bytes->data(), "bplist00", 8) == 0) plist_from_bin(bytes->data(), length, &root);
    else plist_from_xml(bytes->data(), length, &root);
    if (!root) throw PropertyListError("The property list at " + path.string() + " is damaged.");
    Node owner(root);
    return toJson(root, 0, typed);
}

void refuseLarger(const std::filesystem::path& path, std::size_t maxBytes) {
    if (std::error_code error; std::filesystem::file_size(path, error) > maxBytes && !error)
        throw PropertyListError("The property list at " + path.string() + " is too large.");
}

}  // namespace

std::optional<boost::json::value> readFile(const std::filesystem::path& path) {
    refuseLarger(path, maxFileBytes);
    return parse(files::readRegularFile(path, maxFileBytes), path, false);
}

// Files that other programs write: anything but a regular file is refused without blocking.
std::optional<boost::json::value> readFile(const std::filesystem::path& path, const ReadOptions& options) {
    const std::size_t maxBytes = std::min(options.maxBytes, maxFileBytes);
    refuseLarger(path, maxBytes);
    return parse(files::readRegularFile(path, maxBytes), path, options.typedDataAndDates);
}

void writeFile(const std::filesystem::path& path, const boost::json::value& value, bool xml) {
    Node root(fromJson(value, 0));
    char* raw = nullptr;
    uint32_t length = 0;
    if (xml) plist_to_xml(root.get(), &raw, &length);
    else plist_to_bin(root.get(), &raw, &length);
    Owned bytes(raw);
    if (!bytes) throw PropertyListError("The property list for " + path.string() + " could not be encoded.");
    try {
        if (path.has_parent_path()) files::createPrivateDirectories(path.parent_path());
        files::writeAtomically(path, std::string_view(bytes.get(), length), 0600);
    } catch (const files::FileError& error) {
        throw PropertyListError(error.what());
    }
}

}  // namespace corvane::plist

namespace corvane {

namespace {

// Reads the domain's dictionary; nullopt when there is no file.
std::optional<boost::json::object> readDomain(const std::filesystem::path& path, const std::string& domain) {
    std::optional<boost::json::value> root;
    try {
        root = plist::readFile(path);
    } catch (const plist::PropertyListError&) {
        throw plist::PropertyListError("The preferences of domain " + domain + " could not be read; they were left unchanged.");
    }
    if (!root) return std::nullopt;
    if (!root->is_object())
        throw plist::PropertyListError("The preferences of domain " + domain + " are not a dictionary; they were left unchanged.");
    return std::move(root->get_object());
}

}  // namespace

UserDefaults::UserDefaults(std::string domain) : domain_(std::move(domain)) {}

std::filesystem::path UserDefaults::path() const { return paths::preferencesDirectory() / (domain_ + ".plist"); }

std::optional<boost::json::value> UserDefaults::value(const std::string& key) const {
    try {
        const auto domain = readDomain(path(), domain_);
        if (!domain) return std::nullopt;
        if (const auto* found = domain->if_contains(key)) return *found;
    } catch (const plist::PropertyListError&) {
        // A damaged file reads as an empty domain, as a missing one does.
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    const auto found = value(key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
}

boost::json::value UserDefaults::read(const std::string& key) const {
    const auto domain = readDomain(path(), domain_);
    if (!domain) throw plist::PropertyListError("Domain " + domain_ + " does not exist");
    const auto* found = domain->if_contains(key);
    if (!found) throw plist::PropertyListError("The domain/default pair of (" + domain_ + ", " + key + ") does not exist");
    return *found;
}

void UserDefaults::set(const std::string& key, const boost::json::value& value) {
    change([&](boost::json::object& domain) {
        domain[key] = value;
        return true;
    });
}

bool UserDefaults::remove(const std::string& key) {
    return change([&](boost::json::object& domain) { return domain.erase(key) > 0; });
}

bool UserDefaults::change(const std::function<bool(boost::json::object&)>& edit) {
    const auto file = path();
    try {
        files::createPrivateDirectories(file.parent_path());
    } catch (const files::FileError&) {
        throw plist::PropertyListError("Could not write domain " + domain_ + "; exiting");
    }
    // Two of our processes changing one domain must not lose each other's keys.
    std::optional<files::FileLock> lock;
    try {
        lock.emplace(file.parent_path() / ("." + domain_ + ".plist.lock"));
    } catch (const files::FileError&) {
        throw plist::PropertyListError("Could not write domain " + domain_ + "; exiting");
    }
    auto domain = readDomain(file, domain_);
    if (!domain) domain.emplace();
    if (!edit(*domain)) return false;
    try {
        plist::writeFile(file, *domain);
    } catch (const plist::PropertyListError&) {
        throw plist::PropertyListError("Could not write domain " + domain_ + "; exiting");
    }
    return true;
}

}  // namespace corvane
