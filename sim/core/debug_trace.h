// The parts of the core's debug and trace blocks that firmware touches, as
// the ARMv7-M Architecture Reference Manual (C1.6, C1.8) and the Cortex-M3
// TRM give them for the r1p1 core: the debug control registers at
// 0xE000EDF0 (DEMCR's TRCENA gating the DWT) and the DWT at 0xE0001000
// with its cycle counter, which counts the board's core cycles.
//
// The DWT's comparators hold what is written to them and match nothing:
// the debugger's watchpoints are the emulator's own (the GDB server's), not
// these registers.
#pragma once

#include <cstdint>
#include <optional>

#include "core/registers.h"
#include "time/scheduler.h"

namespace tw {

// DWT (0xE0001000): CTRL, CYCCNT, the profiling counters, PCSR and four
// comparators. On the Cortex-M3 it has no lock access registers (LAR/LSR):
// those offsets are reserved and read 0, which reads as "no lock" (LSR.SLI 0).
class Dwt : public RegisterBlock {
public:
    static constexpr std::uint32_t kBase = 0xE0001000;
    static constexpr unsigned kComparators = 4;
    enum Offset : std::uint32_t {
        CTRL = 0x000,
        CYCCNT = 0x004,
        CPICNT = 0x008,
        EXCCNT = 0x00C,
        SLEEPCNT = 0x010,
        LSUCNT = 0x014,
        FOLDCNT = 0x018,
        PCSR = 0x01C,
        COMP0 = 0x020,  // COMPn, MASKn, FUNCTIONn at 0x020 + 16 n, + 4, + 8
    };
    static constexpr std::uint32_t kCycCntEna = 1u << 0;

    Dwt(Diagnostics& diag, Scheduler& time);

    // DEMCR.TRCENA: without it nothing in the DWT counts.
    void set_trace_enabled(bool on);

    std::uint32_t peek(std::uint32_t offset) const override;
    // Every register but CYCCNT reads the same until a write; CYCCNT moves
    // with the board's time and is never a stable read.
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;

protected:
    void reset_state() override;

private:
    bool counting() const { return trace_enabled_ && (regs_.get(CTRL) & kCycCntEna); }
    std::uint32_t cycles() const;
    // Takes `value` as the count now, counting on or standing as the gates say.
    void restart(std::uint32_t value);

    Scheduler& time_;
    bool trace_enabled_ = false;
    // The count held `value_` at board time `origin_`, and runs on from there
    // one a core cycle while counting (wrapping at 2^32).
    bool running_ = false;
    std::uint32_t value_ = 0;
    Cycles origin_ = 0;
};

// The debug control registers (0xE000EDF0): DHCSR, DCRSR, DCRDR and DEMCR.
// Halting debug is the emulator's (its GDB server stops the core from
// outside), so DHCSR reads as no debugger attached; DEMCR.TRCENA is passed
// to the DWT.
class CoreDebug : public RegisterBlock {
public:
    static constexpr std::uint32_t kBase = 0xE000EDF0;
    enum Offset : std::uint32_t { DHCSR = 0x0, DCRSR = 0x4, DCRDR = 0x8, DEMCR = 0xC };
    static constexpr std::uint32_t kTrcEna = 1u << 24;

    CoreDebug(Diagnostics& diag, Dwt& dwt);

protected:
    void reset_state() override;

private:
    Dwt& dwt_;
};

}  // namespace tw
