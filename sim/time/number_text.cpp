/*
 * Turns user text into whole numbers and exact board times without floating point, so no rounding
 * can creep in. Both parsers check the characters with all_of() before converting anything, and
 * parse_time() hands its whole part to parse_whole(). A failed number is nullopt, while a failed
 * time carries a Problem that time_problem_text() puts into words.
 */
#include "time/number_text.h"

#include <charconv>

namespace tw {

namespace {

bool all_of(std::string_view text, bool (*digit)(char)) {
    for (const char c : text)
        if (!digit(c)) return false;
    // Empty text is refused, which rejects "0x" with nothing after it, ".5s" and "2.s".
    return !text.empty();
}

bool decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

bool hex_digit(char c) {
    return decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::uint64_t> parse_whole(std::string_view text, Radix radix) {
    int base = 10;
    // Radix::Hex strips no prefix, so "0x10" fails there at the x.
    if (radix == Radix::Hex) {
        base = 16;
    } else if (radix == Radix::DecimalOr0x && (text.starts_with("0x") || text.starts_with("0X"))) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars alone would take a leading '-' for some types, and stops at
    // the first stranger; the digits are checked first.
    if (!all_of(text, base == 16 ? hex_digit : decimal_digit)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Only digits are left by now, so this catches overflow: 18446744073709551616 is one too many
    // for 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ParsedTime parse_time(std::string_view text, BareNumber bare) {
    using Problem = ParsedTime::Problem;
    // The unit, as a power of ten of nanoseconds.
    unsigned digits_per_unit = 0;
    // "us" and "ms" are tried before "s", which both also end in; otherwise "5ms" would leave
    // "5m".
    if (text.ends_with("us")) {
        digits_per_unit = 3, text.remove_suffix(2);
    } else if (text.ends_with("ms")) {
        digits_per_unit = 6, text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        digits_per_unit = 9, text.remove_suffix(1);
    } else if (bare == BareNumber::Seconds) {
        digits_per_unit = 9;
    } else {
        return {};
    }
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (!all_of(whole, decimal_digit) || (dot != std::string_view::npos && !all_of(fraction, decimal_digit))) return {};

    std::uint64_t ns_per_unit = 1;
    for (unsigned i = 0; i < digits_per_unit; ++i) ns_per_unit *= 10;
    // The fraction in ns: its first digits_per_unit digits; any after must be 0.
    std::uint64_t fraction_ns = 0;
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        if (i < digits_per_unit)
            fraction_ns = fraction_ns * 10 + static_cast<std::uint64_t>(fraction[i] - '0');
        else if (fraction[i] != '0')
            return {0, Problem::FinerThanNanosecond};
    }
    // Pads the fraction to full nanoseconds: in "2.5ms" the 5 gets five zeros, 500000 ns.
    for (std::size_t i = fraction.size(); i < digits_per_unit; ++i) fraction_ns *= 10;

    const auto units = parse_whole(whole);  // nullopt here only when beyond 64 bits
    // Dividing the limit first keeps the product below from overflowing. A fraction can still pass
    // the limit, as in "1000000000.5s", hence the second check.
    if (!units || *units > kMaxTimeNs / ns_per_unit) return {0, Problem::BeyondLimit};
    const std::uint64_t ns = *units * ns_per_unit + fraction_ns;
    if (ns > kMaxTimeNs) return {0, Problem::BeyondLimit};
    // 40us is 40000 ns, 320 cycles exactly; 0.1us is 100 ns, reported as NotWholeCycles with ns
    // still filled in.
    return {ns, ns % kNsPerCycle == 0 ? Problem::None : Problem::NotWholeCycles};
}

std::string_view time_problem_text(ParsedTime::Problem problem) {
    switch (problem) {
        case ParsedTime::Problem::None: return "is a time";
        case ParsedTime::Problem::Syntax: return "is not a time";
        case ParsedTime::Problem::FinerThanNanosecond: return "is finer than a nanosecond";
        case ParsedTime::Problem::BeyondLimit: return "is beyond 1e9 s of board time";
        case ParsedTime::Problem::NotWholeCycles: return "is not a whole number of core cycles (125 ns)";
    }
    return "is not a time";
}

}  // namespace tw
