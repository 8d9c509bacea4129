#pragma once
// Property lists and user-defaults domains (~/Library/Preferences/<domain>.plist),
// read and written in-process with libplist: binary or XML on read, binary on write.
#include <boost/json/value.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::plist {

class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Dictionaries become objects, arrays arrays, strings, integers, reals and booleans
// themselves, dates ISO 8601 text, data Base64 text. Missing or unreadable file, or one that is
// not a regular file: nullopt; damaged content (a NUL inside a key or string, a binary list
// whose tables, references or lengths cannot be followed whole, or a dictionary naming a key
// twice, included): PropertyListError.
std::optional<boost::json::value> readFile(const std::filesystem::path& path);

struct ReadOptions {
    // A larger file is refused (PropertyListError).
    std::size_t maxBytes = 64u << 20;
    // Data and dates become one-member objects under a key no property list can hold
    // (see isData and isDate), so a check for a string or a dictionary tells them apart.
    bool typedDataAndDates = false;
};
std::optional<boost::json::value> readFile(const std::filesystem::path& path, const ReadOptions& options);
// The same over bytes in memory, which the file readers use; `source` names them in errors.
boost::json::value decode(std::string_view bytes, const std::filesystem::path& source, const ReadOptions& options = {});
// Only for values read with typedDataAndDates.
bool isData(const boost::json::value& value);
bool isDate(const boost::json::value& value);
// Binary unless `xml`; written atomically with mode 0600, missing folders made 0700.
// Null, integers above the signed 64-bit range and text that is not UTF-8 cannot be stored
// (PropertyListError);
// text stays text, so a date read as ISO 8601 text is written back as a string.
void writeFile(const std::filesystem::path& path, const boost::json::value& value, bool xml = false);
// The bytes writeFile writes.
std::string encode(const boost::json::value& value, bool xml, const std::filesystem::path& source);

}  // namespace corvane::plist

namespace corvane {

class UserDefaults {
public:
    explicit UserDefaults(std::string domain);
    std::filesystem::path path() const;
    // The value only when it is a string. A missing or damaged domain reads as empty.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<boost::json::value> value(const std::string& key) const;
    // Throws PropertyListError: "Domain <domain> does not exist", or
    // "The domain/default pair of (<domain>, <key>) does not exist".
    boost::json::value read(const std::string& key) const;
    // Read-modify-write of the whole domain under a lock, written atomically (binary, 0600); every
    // other key keeps its kind and value. A domain that is damaged, or holds text the writer could
    // not keep as it is, is left alone and reported; a failed write throws
    // "Could not write domain <domain>; exiting".
    void set(const std::string& key, const boost::json::value& value);  // throws PropertyListError
    // True when the key was there and is now gone; a missing key or domain changes nothing.
    bool remove(const std::string& key);                                // throws PropertyListError

private:
    // Sets the key, or removes it when `value` is null; false when there was nothing to remove.
    bool change(const std::string& key, const boost::json::value* value);
    std::string domain_;
};

}  // namespace corvane
