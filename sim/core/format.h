// How the emulator writes numbers in its reports: one home, so that every
// model prints addresses, offsets and register values the same way.
#pragma once

#include <cstdint>
#include <string>

namespace tw {

// "0x40004400": lower-case hex digits, no padding.
inline std::string hex(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[16];
    int at = 16;
    do {
        text[--at] = kDigits[value & 0xFu];
        value >>= 4;
    } while (value != 0);
    return "0x" + std::string(text + at, text + 16);
}

}  // namespace tw
