// What the GDB fuzz targets check of a session's output, and how they let
// mutated packet bodies past the checksums.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tw::gdb::fuzz {

inline void require(bool holds) {
    if (!holds) std::abort();  // libFuzzer keeps the input that broke it
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the session writes lower-case digits
}

// What the session sent: acks and packets only, each packet's body free of
// the framing's own bytes and its checksum right.
inline void check_output(std::string_view out) {
    std::size_t i = 0;
    while (i < out.size()) {
        if (out[i] == '+' || out[i] == '-') {
            ++i;
            continue;
        }
        require(out[i] == '$');
        const auto hash = out.find('#', i + 1);
        require(hash != std::string_view::npos && hash + 2 < out.size());
        std::uint8_t sum = 0;
        for (std::size_t k = i + 1; k < hash; ++k) {
            require(out[k] != '$');
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(out[k]));
        }
        const int high = hex_value(out[hash + 1]), low = hex_value(out[hash + 2]);
        require(high >= 0 && low >= 0 && (high << 4 | low) == sum);
        i = hash + 3;
    }
}

// The input with each packet's two checksum digits replaced by the right ones.
inline std::string with_good_checksums(std::string_view bytes) {
    std::string fixed(bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    bool in_packet = false;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        const char c = fixed[i];
        if (c == '$') {
            in_packet = true;
            sum = 0;
        } else if (in_packet && c == '#') {
            in_packet = false;
            if (i + 1 < fixed.size()) fixed[i + 1] = kDigits[sum >> 4];
            if (i + 2 < fixed.size()) fixed[i + 2] = kDigits[sum & 0xF];
            i += 2;
        } else if (in_packet) {
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
        }
    }
    return fixed;
}

}  // namespace tw::gdb::fuzz
