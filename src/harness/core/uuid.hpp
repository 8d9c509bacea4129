#pragma once
// Random version 4 UUIDs and their text forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // From the system's secure random source.
    static Uuid random();
    // 8-4-4-4-12 hexadecimal digits in either case; version bits are not checked.
    static std::optional<Uuid> parse(std::string_view text);

    std::string upper() const;  // the canonical form
    std::string lower() const;

    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;
};

}  // namespace wayloft
