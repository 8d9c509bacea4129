/*
 * Makes, parses and prints 16-byte version 4 identifiers. random() takes its bytes from a
 * per-thread reserve that take() refills from the secure random source. A fork counter, registered
 * once with pthread_atfork, forces a child process to refill before its first draw. parse() and
 * both printers share the 8-4-4-4-12 layout, with dashes before bytes 4, 6, 8 and 10.
 */
#include "core/format/uuid.hpp"

#include "core/format/digest.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace corvane {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The case of the output comes only from the 16-character alphabet passed as digits.
std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// Identifiers are drawn often (one per journal event), so each thread takes random bytes
// for several at a time. A forked child must not repeat its parent's: the fork count
// invalidates what a thread holds.
std::atomic<unsigned> forkGeneration{0};

struct RandomReserve {
    std::string bytes;
    std::size_t used = 0;
    unsigned generation = 0;
};

void take(std::uint8_t* out, std::size_t count) {
    static std::once_flag watchForks;
    std::call_once(watchForks, [] {
        // Only a child handler is registered: the parent keeps its reserve, while the child's next
        // take() sees a new generation and refills.
        pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    });
    thread_local RandomReserve reserve;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (reserve.generation != generation || reserve.used + count > reserve.bytes.size()) {
        // A refill covers 32 requests of this size, so one draw serves 32 identifiers of 16 bytes.
        // A leftover too small for the current request is discarded.
        reserve.bytes = secureRandomBytes(32 * count);
        reserve.used = 0;
        reserve.generation = generation;
    }
    std::memcpy(out, reserve.bytes.data() + reserve.used, count);
    // Handed-out bytes are not kept around.
    std::memset(reserve.bytes.data() + reserve.used, 0, count);
    reserve.used += count;
}

}  // namespace

Uuid Uuid::random() {
    Uuid uuid;
    take(uuid.bytes.data(), uuid.bytes.size());
    // Keeps the low nibble and sets the high nibble to 4, so the third group of the text always
    // starts with "4".
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to 10, so the fourth group starts with 8, 9, A
    // or B.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Offsets 8, 13, 18 and 23 must be dashes. Every group has an even length, so text[i + 1]
        // never runs past the 36 characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::upper() const { return format(bytes, "0123456789ABCDEF"); }

std::string Uuid::lower() const { return format(bytes, "0123456789abcdef"); }

}  // namespace corvane
