#pragma once
// A program's raw environment block (as /proc/<pid>/environ holds it) read back as a map.
#include <algorithm>
#include <map>
#include <string>

namespace wayloft::testing {

inline std::map<std::string, std::string> environmentBlock(const std::string& raw) {
    std::map<std::string, std::string> variables;
    std::size_t at = 0;
    while (at < raw.size()) {
        auto end = std::min(raw.find('\0', at), raw.size());
        std::string entry = raw.substr(at, end - at);
        if (auto equals = entry.find('='); equals != std::string::npos)
            variables[entry.substr(0, equals)] = entry.substr(equals + 1);
        at = end + 1;
    }
    return variables;
}

}  // namespace wayloft::testing
