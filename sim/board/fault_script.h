// The fault grammar of --fault and of the tests' fault plans: one fault in
// board time per text.
//
//   FAULT  := KIND [ "@" ADDR ] [ ":" PARAM { "," PARAM } ]
//   PARAM  := NAME "=" VALUE
//   ADDR   := a 7-bit address, 0xHH or decimal
//   TIME   := a decimal number with its unit: 1.5s, 250ms, 40us (a
//             whole number of 125 ns core cycles, time/number_text.h),
//             counted from power-up
//
//   absent@ADDR:from=T[,to=T]             the device is off the bus from T (back at to)
//   nack-address@ADDR[:from=T][,to=T|,tries=N]
//                                         its address goes unacknowledged: within the
//                                         window, or for the N tries from `from` on
//   nack-data@ADDR:byte=K[,from=T][,to=T|,tries=N]
//                                         the K-th byte written after the address of a
//                                         write transfer (1: the first) is not taken
//   rtc-bytes:bytes=HH[:HH...][,reg=R][,from=T][,to=T]
//                                         the clock chip sends these bytes for registers
//                                         R (default 0x00) on, while the window lasts
//   rtc-power-loss:at=T                   the clock chip loses its supply and backup
//   stuck-sda:at=T                        a slave holds SDA low (lines)
//   scl-low:at=T,for=T|forever            SCL held low (lines)
//   glitch:at=T,condition=start|stop      a spurious START or STOP (lines)
//   arbitration:at=T                      another master wins arbitration (lines)
//   hse-fail:at=T                         the board's HSE crystal stops for good
//
// A window without `to` (and without `tries`) lasts for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "time/scheduler.h"

namespace tw {

enum class FaultKind {
    Absent,
    NackAddress,
    NackData,
    RtcBytes,
    RtcPowerLoss,
    StuckSda,
    SclLow,
    Glitch,
    Arbitration,
    Reset,
    HseFail,
};

struct ScriptedFault {
    FaultKind kind = FaultKind::Absent;
    std::uint8_t address = 0;         // the addressed kinds
    Cycles from = 0;                  // window start; the instant of the `at` kinds
    Cycles to = kNever;               // window end (exclusive); for scl-low, from + for
    std::optional<unsigned> tries;    // nack-address, nack-data: occasions instead of `to`
    unsigned byte = 0;                // nack-data: 1 = the first byte after the address
    std::uint8_t reg = 0;             // rtc-bytes: first register
    std::vector<std::uint8_t> bytes;  // rtc-bytes
    bool start_condition = false;     // glitch: START (true) or STOP

    bool operator==(const ScriptedFault&) const = default;
};

// One line, without the text itself (the caller names the option and text).
class FaultSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws FaultSyntaxError.
ScriptedFault parse_fault(std::string_view text);

// The canonical text of a fault: parse_fault(format_fault(f)) == f.
std::string format_fault(const ScriptedFault& fault);

// The kind's name as written in a fault ("nack-data").
std::string_view fault_kind_name(FaultKind kind);

// The kinds that act on the lines rather than on a device.
bool is_line_fault(FaultKind kind);

}  // namespace tw
