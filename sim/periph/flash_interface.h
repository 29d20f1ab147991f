// The flash memory interface: FLASH_ACR's wait states, prefetch buffer and
// half-cycle access, which the core's fetches and flash reads are timed by,
// and the program/erase controller's keys and lock. Programming and erasing
// the flash are not modelled: setting PG, PER, MER, OPTPG, OPTER or STRT is
// reported (and stops a --strict run).
#pragma once

#include <cstdint>

#include "core/diagnostics.h"
#include "core/observers.h"
#include "core/registers.h"
#include "periph/rcc.h"

namespace tw {

class FlashInterface : public RegisterBlock {
public:
    enum Offset : std::uint32_t {
        ACR = 0x00,
        KEYR = 0x04,
        OPTKEYR = 0x08,
        SR = 0x0C,
        CR = 0x10,
        AR = 0x14,
        OBR = 0x1C,
        WRPR = 0x20,
    };
    static constexpr std::uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;

    static const std::span<const Register> kRegisters;

    FlashInterface(std::uint32_t base, Diagnostics& diag);

    // What the core's fetches and flash reads see now.
    unsigned wait_states() const { return regs_.get(ACR) & 7u; }
    bool prefetch_on() const { return regs_.any(ACR, 1u << 5); }  // PRFTBS: the buffer's state
    // LATENCY or the buffer's state changed.
    Signal<>& timing_changed() { return timing_changed_; }

    // The clock tree's rates: LATENCY is checked against SYSCLK, and the
    // prefetch buffer switches only at a low clock.
    void set_clocks(const ClockRates& rates);

private:
    void reset_state() override;
    void write_acr(std::uint32_t before);
    void check_latency();

    Diagnostics& diag_;
    std::uint32_t sysclk_ = 0, hclk_ = 0;
    bool pll_clocked_ = false;
    // The unlock sequences: how far each has come; a wrong key locks it
    // until the next reset.
    enum class KeyState : std::uint8_t { Locked, FirstKey, Unlocked, Refused };
    KeyState fpec_ = KeyState::Locked, options_ = KeyState::Locked;
    Signal<> timing_changed_;
};

}  // namespace tw
