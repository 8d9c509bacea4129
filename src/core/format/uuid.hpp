#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Random version 4 from the system's secure source; upper-case is the canonical text.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    // 8-4-4-4-12 hex in either case; version bits are not checked.
    static std::optional<Uuid> parse(std::string_view text);

    std::string upper() const;
    std::string lower() const;
    bool operator==(const Uuid&) const = default;
};

}  // namespace corvane
