#pragma once
// Process-wide constants shared by the commands, tools and launch settings.
#include <cstdint>
#include <string>

namespace corvane {

struct CorvaneDefaults {
    // The proxy port wherever a command, tool or launch setting gives none.
    static constexpr std::uint16_t defaultPort = 4000;
    // Every provider id in table order joined by ", "; built from the table on each read.
    static std::string providerOptionsDescription();
};

}  // namespace corvane
