#pragma once
// What the launch tests share: a compatible corvane stand-in and the reader of a program's
// raw environment block.
#include <algorithm>
#include <map>
#include <string>

namespace wayloft::testing {

// A corvane that passes discovery; "route ensure|status" print the file "$0.status".
inline constexpr const char* kFakeCorvane =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "--version) echo 1.20.0;;\n"
    "capabilities) echo '{\"active_model_aliasing\":1,\"attributed_usage\":2,\"fernhold_route\":1,"
    "\"independent_request\":2,\"page_agent_copy\":1,\"request_attribution\":2,\"route_control\":2,"
    "\"route_metadata\":2,\"route_test\":1,\"session_storage\":2}';;\n"
    "route) cat \"$0.status\";;\n"
    "esac\n";

// The environment block as /proc/<pid>/environ holds it, read back as a map.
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
