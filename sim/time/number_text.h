// The numbers a user writes, on the command line and in a fault: one strict
// grammar for all of them, so that " 1", "1 ", "+1", "-0", "0x10" where a
// decimal is asked, "1e3" or "inf" are refused alike, and a length of board
// time reads the same in every option.
//
//   WHOLE    := DIGIT { DIGIT }                     decimal
//   ADDRESS  := WHOLE | ("0x" | "0X") HEX { HEX }   where the option takes hex
//   TIME     := WHOLE [ "." DIGIT { DIGIT } ] UNIT  ("2.5s", "250ms", "40us", "0.125us")
//   UNIT     := "s" | "ms" | "us"                   (the command line's times may leave
//                                                   it out: a bare number is seconds)
//
// Nothing before or after: no sign, no space, no exponent. A time is exact,
// in nanoseconds, at most 1e9 s; it is board time only as a whole number of
// 125 ns core cycles, and the caller refuses any other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "time/scheduler.h"

namespace tw {

inline constexpr std::uint64_t kNsPerCycle = 1'000'000'000 / kCoreHz;                      // 125
inline constexpr std::uint64_t kMaxTimeNs = std::uint64_t{1'000'000'000} * 1'000'000'000;  // 1e9 s

enum class Radix {
    Decimal,      // WHOLE
    DecimalOr0x,  // ADDRESS
    Hex,          // hex digits alone (the bytes of a fault)
};

// The number the text is in the grammar; nullopt for any other text, and for
// one beyond 64 bits.
std::optional<std::uint64_t> parse_whole(std::string_view text, Radix radix = Radix::Decimal);

// Whether a time may leave out its unit.
enum class BareNumber { Refused, Seconds };

struct ParsedTime {
    enum class Problem {
        None,
        Syntax,               // not a TIME at all
        FinerThanNanosecond,  // digits past the nanosecond that are not 0
        BeyondLimit,          // more than 1e9 s
        NotWholeCycles,       // exact in ns, but not a multiple of 125 ns (ns holds it)
    };
    std::uint64_t ns = 0;
    Problem problem = Problem::Syntax;

    bool ok() const { return problem == Problem::None; }
    Cycles cycles() const { return ns / kNsPerCycle; }
};

ParsedTime parse_time(std::string_view text, BareNumber bare);

// What is wrong with a time that is no Syntax problem, to follow the quoted
// text: "is not a whole number of core cycles (125 ns)".
std::string_view time_problem_text(ParsedTime::Problem problem);

}  // namespace tw
