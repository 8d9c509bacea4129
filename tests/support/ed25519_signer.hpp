#pragma once
// Signing for tests of the update verifiers (corvane's and wlft's): pure Ed25519 with a fixed
// test key. OpenSSL alone, so that the harness tests can use it too.
#include <string>
#include <string_view>

namespace corvane::testing {

// RFC 8032 section 7.1, test 3: the key the test programs are built with.
inline constexpr std::string_view testUpdateSeedHex = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";
inline constexpr std::string_view testUpdatePublicKeyBase64 = "/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU=";

std::string bytesFromHex(std::string_view hex);
// The 64-byte signature of `message` by the key with this 32-byte seed.
std::string ed25519Sign(std::string_view seed, std::string_view message);
// Standard padded Base64.
std::string base64Encoded(std::string_view bytes);
// Base64 of the signature with the test key, or the key with this seed.
std::string testUpdateSignatureBase64(std::string_view message, std::string_view seedHex = testUpdateSeedHex);

}  // namespace corvane::testing
