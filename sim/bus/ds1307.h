// A DS1307-class real-time clock: seven BCD time registers, a control
// register and 56 bytes of RAM behind one auto-incrementing register pointer.
//
// The clock counts in board time, worked out when someone looks (no event
// per second). Reads of the time come from a copy taken at each START, so a
// multi-byte read never straddles a tick. Registers count digit by digit
// from whatever was written, BCD or not, as the chip's counters do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bus/i2c_device.h"
#include "time/scheduler.h"

namespace tw {

class Ds1307 : public I2cDevice {
public:
    enum Register : std::uint8_t {
        Seconds = 0x00,
        Minutes = 0x01,
        Hours = 0x02,
        Day = 0x03,
        Date = 0x04,
        Month = 0x05,
        Year = 0x06,
        Control = 0x07,
        RamStart = 0x08,
    };
    static constexpr std::size_t kRegisterCount = 64;
    static constexpr std::uint8_t kClockHalt = 0x80;     // seconds bit 7
    static constexpr std::uint8_t kTwelveHour = 0x40;    // hours bit 6
    static constexpr std::uint8_t kPm = 0x20;            // hours bit 5 in 12-hour mode
    static constexpr std::uint8_t kControlReset = 0x03;  // OUT=0, SQWE=0, RS=11

    // Power-up contents, in decimal; the chip keeps them in BCD, 24-hour mode.
    struct Config {
        unsigned hours = 0, minutes = 0, seconds = 0;
        unsigned day = 1, date = 1, month = 1, year = 0;
        bool halted = false;
    };

    Ds1307(const Scheduler& time, Config config);

    std::string kind() const override { return "ds1307"; }
    void on_start() override;
    bool on_address(bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override;
    void on_master_ack(bool ack) override;
    void on_stop() override;

    // Writes live registers as the bus would (a write of the seconds
    // register restarts the one-second divider), from `first` on, wrapping.
    void set_registers(std::uint8_t first, std::span<const std::uint8_t> bytes);
    // Live register contents, counted up to now.
    std::uint8_t peek(std::uint8_t reg);
    std::uint8_t pointer() const { return pointer_; }

    // The supply and the backup battery both went and came back now: every
    // register holds its first power-up value (see power_up_values) and the
    // oscillator is halted until the seconds register is written.
    void lose_power();
    // What the datasheet gives for the chip's first application of power:
    // 01/01/00, day 1, 00:00:00 with the clock-halt bit set. It calls the
    // power-on state otherwise undefined; the control register takes the
    // value this model powers up with, and the RAM reads 0x00.
    static std::array<std::uint8_t, kRegisterCount> power_up_values();

    // While forced, a read of `reg` sends `byte` instead of the register's
    // contents (the pointer steps on as usual); the chip counts on beneath.
    void force_read(std::uint8_t reg, std::uint8_t byte);
    void unforce_read(std::uint8_t reg);

private:
    bool halted() const { return (registers_[Seconds] & kClockHalt) != 0; }
    void catch_up();
    void tick();
    void store(std::uint8_t reg, std::uint8_t value);
    void latch_time();
    void step_pointer();

    const Scheduler& time_;
    std::array<std::uint8_t, kRegisterCount> registers_{};
    std::array<std::uint8_t, Year + 1> latched_{};
    Cycles next_tick_ = 0;  // board time of the next one-second step
    std::uint8_t pointer_ = 0;
    bool expect_pointer_ = false;  // first byte of a write transfer sets the pointer
    bool released_ = false;        // NACKed while sending: SDA let go until the next START
    std::array<std::optional<std::uint8_t>, kRegisterCount> forced_{};
};

}  // namespace tw
