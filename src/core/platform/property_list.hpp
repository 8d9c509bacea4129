#pragma once
// Property lists and user-defaults domains (~/Library/Preferences/<domain>.plist),
// read and written in-process with libplist: binary or XML on read, binary on write.
#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::plist {

class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Dictionaries become objects, arrays arrays, strings, integers, reals and booleans
// themselves, dates ISO 8601 text, data Base64 text.
std::optional<boost::json::value> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const boost::json::value& value, bool xml = false);

}  // namespace corvane::plist

namespace corvane {

class UserDefaults {
public:
    explicit UserDefaults(std::string domain);
    std::filesystem::path path() const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<boost::json::value> value(const std::string& key) const;
    void set(const std::string& key, const boost::json::value& value);  // throws PropertyListError
    void remove(const std::string& key);                                // throws PropertyListError

private:
    std::string domain_;
};

}  // namespace corvane
