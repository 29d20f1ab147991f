/*
 * Models the clock chip without scheduled events: catch_up() runs the one-second steps that have
 * fallen due, and comes before live time registers are read or written. A START brings the
 * registers up to date and copies the time to latched_, from which on_read() serves it, while
 * writes go to the live registers. Both directions share pointer_, set by the first byte of a
 * write transfer and stepped by each byte after it.
 */
#include "bus/ds1307.h"

namespace tw {

namespace {

// 64 registers give 0x3F; masking wraps the pointer properly only while the count is a power of
// two.
constexpr std::uint8_t kPointerMask = Ds1307::kRegisterCount - 1;

// Keeps the two lowest decimal digits: 59 gives 0x59, 2024 gives 0x24.
std::uint8_t to_bcd(unsigned value) {
    return static_cast<std::uint8_t>(((value / 10 % 10) << 4) | (value % 10));
}

unsigned from_bcd(std::uint8_t value) {
    return (value >> 4) * 10u + (value & 0x0Fu);
}

// One counter digit steps up; it returns to 0 with a carry after 9, or
// after the top value its bits can hold when it was written above 9.
bool step_digit(unsigned& digit, unsigned top) {
    if (digit == 9 || digit >= top) {
        digit = 0;
        return true;
    }
    ++digit;
    return false;
}

// A two-digit counter field: units in bits 3:0, tens in the `tens_bits`
// above. Returns the carry out of the tens digit.
bool step_two_digits(std::uint8_t& field, unsigned tens_bits) {
    unsigned units = field & 0x0Fu;
    unsigned tens = static_cast<unsigned>(field >> 4);
    bool carry = false;
    // With three tens bits, 0x5A steps to 0x5B, 0x5F to 0x60, and 0x79 to 0x00 with a carry.
    if (step_digit(units, 0x0F)) carry = step_digit(tens, (1u << tens_bits) - 1);
    field = static_cast<std::uint8_t>((tens << 4) | units);
    return carry;
}

// Steps the bits of `reg` under `mask`, keeping the others as written. The
// field rolls over to `first` when it stood exactly at `last`.
bool step_register(std::uint8_t& reg, std::uint8_t mask, unsigned tens_bits, std::uint8_t last, std::uint8_t first) {
    auto field = static_cast<std::uint8_t>(reg & mask);
    // Rolling over from `last` is itself a carry. A field written past `last` misses that test and
    // counts on: seconds of 0x65 run up to 0x79 before they carry.
    bool carry = true;
    if (field == last)
        field = first;
    else
        carry = step_two_digits(field, tens_bits);
    reg = static_cast<std::uint8_t>((reg & ~mask) | (field & mask));
    return carry;
}

// Returns BCD, ready to compare with the date register. Year 00 counts as a leap year, and a month
// outside 1 to 12 gets 31 days.
std::uint8_t days_in_month(std::uint8_t month_field, std::uint8_t year) {
    switch (from_bcd(month_field)) {
        case 2: return from_bcd(year) % 4 == 0 ? 0x29 : 0x28;
        case 4:
        case 6:
        case 9:
        case 11: return 0x30;
        default: return 0x31;
    }
}

}  // namespace

Ds1307::Ds1307(const Scheduler& time, Config config) : time_(time) {
    registers_[Seconds] = static_cast<std::uint8_t>(to_bcd(config.seconds) | (config.halted ? kClockHalt : 0));
    registers_[Minutes] = to_bcd(config.minutes);
    registers_[Hours] = to_bcd(config.hours);
    registers_[Day] = to_bcd(config.day);
    registers_[Date] = to_bcd(config.date);
    registers_[Month] = to_bcd(config.month);
    registers_[Year] = to_bcd(config.year);
    registers_[Control] = kControlReset;
    next_tick_ = time_.now() + seconds(1);
    latch_time();
}

void Ds1307::catch_up() {
    // Halted time is never made up: the halt bit is cleared by writing the seconds, and store()
    // then sets a new next_tick_.
    if (halted()) return;
    const Cycles now = time_.now();
    while (next_tick_ <= now) {
        tick();
        // Stepping from the due time, not from now, keeps the fraction: with a tick due at 1.0 s
        // and a look at 3.4 s, three ticks run and the next is due at 4.0 s.
        next_tick_ += seconds(1);
    }
}

void Ds1307::tick() {
    // Each field steps only when the one below carries; the mask keeps the halt bit out of the
    // count.
    if (!step_register(registers_[Seconds], 0x7F, 3, 0x59, 0x00)) return;
    if (!step_register(registers_[Minutes], 0x7F, 3, 0x59, 0x00)) return;

    std::uint8_t& hours = registers_[Hours];
    bool new_day = false;
    if (hours & kTwelveHour) {
        const auto field = static_cast<std::uint8_t>(hours & 0x1F);
        if (field == 0x11) {
            // 11 -> 12 flips AM/PM; 11 PM -> 12 AM is midnight.
            new_day = (hours & kPm) != 0;
            // 11 PM is 0x71: the hour becomes 12, giving 0x72, and the flip gives 0x52, 12 AM.
            hours = static_cast<std::uint8_t>(((hours & ~0x1F) | 0x12) ^ kPm);
        } else {
            // 12 to 1 rolls the field over but starts no day, so that carry is discarded. One from
            // an odd value such as 0x19 still counts.
            new_day = step_register(hours, 0x1F, 1, 0x12, 0x01) && field != 0x12;
        }
    } else {
        new_day = step_register(hours, 0x3F, 2, 0x23, 0x00);
    }
    if (!new_day) return;

    std::uint8_t& day = registers_[Day];
    auto weekday = static_cast<unsigned>(day & 0x07);
    // The weekday runs 1 to 7 on its own and carries into nothing.
    if (weekday == 7) {
        weekday = 1;
    } else {
        step_digit(weekday, 7);
    }
    day = static_cast<std::uint8_t>((day & ~0x07) | weekday);

    // Read before the month can step, so the date is measured against the month that is ending.
    const std::uint8_t month_end = days_in_month(registers_[Month] & 0x1F, registers_[Year]);
    if (!step_register(registers_[Date], 0x3F, 2, month_end, 0x01)) return;
    if (!step_register(registers_[Month], 0x1F, 1, 0x12, 0x01)) return;
    step_register(registers_[Year], 0xFF, 4, 0x99, 0x00);
}

void Ds1307::latch_time() {
    for (std::size_t reg = Seconds; reg <= Year; ++reg) latched_[reg] = registers_[reg];
}

// Callers run catch_up() first; otherwise ticks already due would later be counted on top of the
// new value.
void Ds1307::store(std::uint8_t reg, std::uint8_t value) {
    registers_[reg] = value;
    // Writing the seconds resets the countdown chain: the next second is a
    // whole second away.
    if (reg == Seconds) next_tick_ = time_.now() + seconds(1);
}

void Ds1307::step_pointer() {
    pointer_ = static_cast<std::uint8_t>((pointer_ + 1) & kPointerMask);
}

void Ds1307::on_start() {
    catch_up();
    latch_time();
    // pointer_ is left alone, so a read after a repeated START begins at the register the write
    // part selected.
    expect_pointer_ = false;
    released_ = false;
}

bool Ds1307::on_address(bool read) {
    expect_pointer_ = !read;
    return true;
}

bool Ds1307::on_write(std::uint8_t byte) {
    if (expect_pointer_) {
        pointer_ = static_cast<std::uint8_t>(byte & kPointerMask);
        expect_pointer_ = false;
        return true;
    }
    catch_up();
    store(pointer_, byte);
    step_pointer();
    return true;
}

std::uint8_t Ds1307::on_read() {
    if (released_) return 0xFF;  // the line floats high; the pointer stays
    // A forced byte wins over everything; then time comes from the copy, and control and RAM are
    // read live.
    const std::uint8_t value = forced_[pointer_]  ? *forced_[pointer_]
                               : pointer_ <= Year ? latched_[pointer_]
                                                  : registers_[pointer_];
    step_pointer();
    return value;
}

void Ds1307::on_master_ack(bool ack) {
    if (!ack) released_ = true;
}

void Ds1307::on_stop() {
    expect_pointer_ = false;
}

// Crossing the end reaches the seconds: two bytes from 0x3F fill the last RAM byte, then register
// 0, which restarts the divider.
void Ds1307::set_registers(std::uint8_t first, std::span<const std::uint8_t> bytes) {
    catch_up();
    auto reg = static_cast<std::uint8_t>(first & kPointerMask);
    for (const std::uint8_t byte : bytes) {
        store(reg, byte);
        reg = static_cast<std::uint8_t>((reg + 1) & kPointerMask);
    }
}

std::array<std::uint8_t, Ds1307::kRegisterCount> Ds1307::power_up_values() {
    std::array<std::uint8_t, kRegisterCount> values{};
    values[Seconds] = kClockHalt;
    values[Day] = 0x01;
    values[Date] = 0x01;
    values[Month] = 0x01;
    values[Control] = kControlReset;
    return values;
}

// Needs no catch_up(), as every register is replaced. Forced reads stay in force.
void Ds1307::lose_power() {
    registers_ = power_up_values();
    latch_time();
    pointer_ = 0;
    expect_pointer_ = false;
    released_ = false;
    next_tick_ = time_.now() + seconds(1);
}

void Ds1307::force_read(std::uint8_t reg, std::uint8_t byte) {
    forced_[reg & kPointerMask] = byte;
}

void Ds1307::unforce_read(std::uint8_t reg) {
    forced_[reg & kPointerMask].reset();
}

// Shows the live register, ignoring both the START copy and any forced byte.
std::uint8_t Ds1307::peek(std::uint8_t reg) {
    catch_up();
    return registers_[reg & kPointerMask];
}

}  // namespace tw
