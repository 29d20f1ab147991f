// A GPIO port (CRL/CRH pin configuration, input and output data, set/reset
// and lock registers). Other models ask it how a pin is configured, and hear
// each change of a pin's input level (EXTI's edge detectors, a timer's
// capture input) at the board time it happens.
//
// LCKR's key sequence: LCKK written 1, 0, 1 with the same LCK bits, then a
// read (LCKK still 0) locks the configuration (CRL/CRH nibbles) of the pins
// whose LCK bit is set until the next reset; LCKK reads 1 from then on and
// LCKR takes no more writes. Any other access to LCKR in between, or LCK
// bits that differ, aborts the sequence; a write of LCKK 1 starts it again.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "core/diagnostics.h"
#include "core/observers.h"
#include "core/registers.h"

namespace tw {

class Gpio : public RegisterBlock {
public:
    enum Offset : std::uint32_t {
        CRL = 0x00,
        CRH = 0x04,
        IDR = 0x08,
        ODR = 0x0C,
        BSRR = 0x10,
        BRR = 0x14,
        LCKR = 0x18
    };

    // The registers as the reference manual lists them.
    static const std::span<const Register> kRegisters;

    Gpio(char port, std::uint32_t base, Diagnostics& diag);

    // MODE bits of the pin: 0 input, 1..3 output at 10, 2, 50 MHz.
    unsigned mode(unsigned pin) const { return config(pin) & 3u; }
    // CNF bits of the pin.
    unsigned cnf(unsigned pin) const { return (config(pin) >> 2) & 3u; }
    // An output pin driven by its peripheral (CNF1 set), push-pull or open-drain.
    bool alternate_output(unsigned pin) const { return mode(pin) != 0 && (cnf(pin) & 2u); }

    // A general-purpose output driving its pin low (open-drain or
    // push-pull with ODR 0). Push-pull 1 is a strong high, which a wired-AND
    // line does not see: any pull low wins.
    bool pulls_low(unsigned pin) const;

    // The level the outside world drives onto a pin, until released. Driving
    // a push-pull output, or driving high an open-drain output that pulls
    // low, is reported once per pin.
    void set_input_level(unsigned pin, bool high);
    void release_input(unsigned pin);
    // Whether the outside drives the pin, and whether it drives it high.
    bool driven(unsigned pin) const { return (driven_ >> pin) & 1u; }
    bool driven_high(unsigned pin) const { return ((driven_ & inputs_) >> pin) & 1u; }
    // Whether the pin is on its shared line now (connect_line, set_on_line).
    bool on_line(unsigned pin) const { return (on_line_ >> pin) & 1u; }

    // The level at the pin's input Schmitt trigger now: what IDR samples
    // and EXTI's edge detector sees (its own output for an output pin, 0
    // for an analog pin). Pins on a shared line read the line.
    bool input_level(unsigned pin) const { return level(pin); }
    // The pins whose input level changed (a mask), told when it changes:
    // a level from outside, a write to the configuration or the outputs, a
    // reset, a change of the shared line a pin is on (line_changed).
    Signal<std::uint16_t>& input_changed() { return input_changed_; }
    // The pins LCKR has locked (their CRL/CRH nibbles keep their value).
    std::uint16_t locked() const;
    // A pin that can be on a shared line (a bus wire): while it is on it
    // (set_on_line: the board's wiring), IDR reads the line's level, from
    // `level`, and the pin's own output and the outside's drive are part of
    // that level (whoever wires the line adds them); off it, the pin is a
    // pin like any other. A pin has one line: a second is refused
    // (std::logic_error).
    void connect_line(unsigned pin, std::function<bool()> level);
    void set_on_line(unsigned pin, bool on);
    // The line the pin is on is now at `high` (its level is the line's, but
    // for an analog pin).
    void line_changed(unsigned pin, bool high);
    // After each write or reset that may change what the outputs drive
    // (the configuration registers, ODR, BSRR, BRR).
    Signal<>& outputs_changed() { return outputs_changed_; }
    // The level a peripheral (a timer channel) drives onto a pin, read at
    // the pin while it is an alternate-function output, until released.
    void drive_alternate(unsigned pin, bool high);
    void release_alternate(unsigned pin);

    // IDR, CRL, CRH and ODR read again return what they returned: a pin's
    // level changes only by a write to the port or at a scheduled event
    // (a level driven from outside, a timer channel's output, the bus
    // lines' edges). LCKR's read takes part in its key sequence.
    std::optional<std::uint32_t> repeat_read(std::uint32_t offset) const override;

private:
    unsigned config(unsigned pin) const { return (regs_.get(pin < 8 ? CRL : CRH) >> ((pin % 8) * 4)) & 0xFu; }
    void reset_state() override;
    // The level at the pin's input (Schmitt trigger), as IDR samples it.
    bool level(unsigned pin) const;
    // IDR as a read samples it now: the stored levels, and the lines' pins
    // read afresh (the others are stored at each change).
    std::uint32_t idr_now() const;
    void update_idr();
    void outputs_written();
    // Keeps the nibbles of locked pins in CRL or CRH as they were.
    void keep_locked(std::uint32_t offset, std::uint32_t before);
    void lock_key_written(std::uint32_t value);
    void report_conflicts();

    Diagnostics& diag_;
    // Where the LCKR key sequence has got to: the writes of it seen so far
    // (0: none; 3: the three writes, waiting for the read that locks), and
    // the LCK bits it carries.
    unsigned lock_step_ = 0;
    std::uint32_t lock_bits_ = 0;
    std::uint32_t inputs_ = 0;            // levels driven from outside
    std::uint32_t driven_ = 0;            // pins the outside drives
    std::uint32_t alternate_ = 0;         // levels the peripherals drive
    std::uint32_t alternate_driven_ = 0;  // pins a peripheral drives
    std::array<std::function<bool()>, 16> lines_{};
    std::uint32_t on_line_ = 0;  // pins on their line now
    std::uint32_t levels_ = 0;   // the input levels last told
    Signal<> outputs_changed_;
    Signal<std::uint16_t> input_changed_;
    std::uint32_t conflicts_reported_ = 0;  // pins whose fight with the outside was told
};

}  // namespace tw
