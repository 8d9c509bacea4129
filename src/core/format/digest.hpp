#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);  // lower-case hex
std::string hexLower(std::string_view bytes);

// Fills with bytes from the system's secure random source (OpenSSL RAND_bytes).
std::string secureRandomBytes(std::size_t count);

// Constant-time comparison of two secrets.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace corvane
