// Watches a board running the clock monitor under faults and checks what
// must hold whatever the faults: the core never parks, a console line at
// least once a second after the scan, correct time lines within 2 passes
// once the faults end, the heap within its bound, and nothing reaching the
// clock chip but the writing passes' bytes. A reset of the chip starts the
// image again: its scan and its first line may take up to kRestart, and its
// writing passes draw their times from the start again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "bus/ds1307.h"

namespace tw::test {

// newlib's rand(): the generator behind the writing passes' times.
class NewlibRand {
public:
    explicit NewlibRand(std::uint64_t seed) : next_(seed) {}
    int operator()() {
        next_ = next_ * 6364136223846793005ULL + 1;
        return static_cast<int>((next_ >> 32) & 0x7FFFFFFF);
    }

private:
    std::uint64_t next_;
};

inline std::uint8_t to_bcd(int v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}

// The bytes writing pass `count` (0: the first) sends after srand(1):
// pointer 0, seconds 0, then minutes and hours drawn.
inline std::vector<std::uint8_t> writing_pass_bytes(std::size_t count) {
    NewlibRand rand(1);
    int minutes = 0, hours = 0;
    for (std::size_t i = 0; i <= count; ++i) {
        minutes = rand() % 20;
        hours = rand() % 10;
    }
    return {0x00, 0x00, to_bcd(minutes), to_bcd(hours)};
}

struct ConsoleLine {
    std::string text;
    Cycles begin, end;  // its first byte's and its line feed's times
};

class FaultWatch {
    struct WriteTransfer {
        Cycles time;
        bool writing_pass;
        // The bytes the firmware saw acknowledged, as the observers hear the
        // acknowledge: another driver holding SDA over it acknowledges a byte
        // the chip refused, and the firmware goes on with its pass.
        std::vector<std::uint8_t> taken;
    };

public:
    static constexpr std::uint8_t kRtc = 0x68;
    static constexpr Cycles kRestart = 1'500'000'000 / 125;  // 1.5 s: start-up and a scan on a busy bus

    // The chip is reset at `when` (a reset fault of the plan).
    void reset_at(Cycles when) { resets_.insert(std::upper_bound(resets_.begin(), resets_.end(), when), when); }

    explicit FaultWatch(Board& board) : board_(board) {
        handle_ = board_.i2c_bus().add_observer([this](const I2cEvent& e) { on_event(e); });
    }
    ~FaultWatch() { board_.i2c_bus().remove_observer(handle_); }
    FaultWatch(const FaultWatch&) = delete;
    FaultWatch& operator=(const FaultWatch&) = delete;

    std::vector<ConsoleLine> lines() const {
        std::vector<ConsoleLine> out;
        std::string text;
        Cycles begin = 0;
        for (const ConsoleByte& b : board_.console_bytes()) {
            if (text.empty()) begin = b.time;
            if (b.byte == '\n') {
                if (!text.empty() && text.back() == '\r') text.pop_back();
                out.push_back({text, begin, b.time});
                text.clear();
            } else {
                text += static_cast<char>(b.byte);
            }
        }
        return out;
    }

    // The time line each completed clock read should print: the chip's own
    // registers when the read began, by the firmware's nibble rule.
    struct Read {
        Cycles end;
        std::string expected;
        std::array<std::uint8_t, 3> sent;  // what went over the bus
    };
    const std::vector<Read>& reads() const { return reads_; }
    Cycles scan_end() const { return scan_end_; }
    std::size_t writing_passes() const {
        return static_cast<std::size_t>(
            std::count_if(transfers_.begin(), transfers_.end(), [](const WriteTransfer& t) { return t.writing_pass; }));
    }

    // Every check, for a run that ended now; `quiet_from` is when the last
    // fault stopped acting.
    void check(Cycles quiet_from) const {
        const Cycles now = board_.time().now();
        ASSERT_NE(scan_end_, kNever) << "the scan never reached address 0x7f";
        const auto all = lines();
        // A line at least once a second of board time after the scan; after a
        // reset, the image's first line within kRestart.
        Cycles last = scan_end_;
        for (const auto& l : all) {
            if (l.end < scan_end_) continue;
            const Cycles reset = reset_in(last, l.end);
            if (reset != kNever)
                EXPECT_LE(l.end - reset, kRestart)
                    << "no console line between the reset at " << reset << " and " << l.end;
            else
                EXPECT_LE(l.end - last, seconds(1)) << "no console line between " << last << " and " << l.end;
            last = l.end;
        }
        const Cycles reset = reset_in(last, now);
        EXPECT_LE(now - (reset != kNever ? reset : last), reset != kNever ? kRestart : seconds(1))
            << "no console line after " << last;

        // Within 2 passes of the faults' end, only correct time lines.
        std::size_t after = 0;
        for (const auto& l : all) {
            if (l.begin < quiet_from || l.end < scan_end_) continue;
            if (++after <= 2) continue;
            EXPECT_EQ(l.text, expected_for(l)) << "line " << after << " after the faults ended, at " << l.begin;
        }
        EXPECT_GE(after, 3u) << "the run ended too soon after the faults to judge recovery";

        // The heap break never beyond _end + 1500.
        const std::uint32_t end = board_.symbol("_end");
        const std::uint32_t brk = board_.cpu().read32(board_.symbol("__sbrk_heap_end"));
        if (brk != 0) {
            EXPECT_LE(brk, end + 1500);
        }

        // The stack's deepest reach inside its 1 KiB reserve.
        EXPECT_LE(stack_depth(), board_.symbol("_Min_Stack_Size")) << "bytes of stack used";

        check_writes();
    }

    // How deep the stack has reached (the board reads it off the RAM it
    // painted at power-up).
    std::uint32_t stack_depth() const { return board_.stack_high_water().value_or(0); }

    // The time line a console line should be: the last completed read
    // before the line began; "" when there is none.
    std::string expected_for(const ConsoleLine& line) const {
        std::string expected;
        for (const auto& r : reads_)
            if (r.end <= line.begin) expected = r.expected;
        return expected;
    }

private:
    static int nibbles(std::uint8_t x) { return x - 6 * (x >> 4); }

    // The last reset in (from, to]; kNever when none was.
    Cycles reset_in(Cycles from, Cycles to) const {
        Cycles found = kNever;
        for (const Cycles r : resets_)
            if (r > from && r <= to) found = r;
        return found;
    }

    // Each write transfer to the chip is a read's register pointer (0x00,
    // then a repeated START) or, right after a read of seconds 5, the next
    // writing pass: its acknowledged bytes a beginning of that pass's bytes
    // (what the chip made of them shows in the time lines that follow).
    void check_writes() const {
        std::size_t pass = 0;
        Cycles previous = 0;
        for (const auto& t : transfers_) {
            if (reset_in(previous, t.time) != kNever) pass = 0;  // srand(1) again
            previous = t.time;
            if (t.writing_pass) {
                const auto expected = writing_pass_bytes(pass++);
                ASSERT_LE(t.taken.size(), expected.size());
                EXPECT_TRUE(std::equal(t.taken.begin(), t.taken.end(), expected.begin()))
                    << "writing pass " << pass << " at " << t.time << " wrote other bytes";
            } else {
                EXPECT_LE(t.taken.size(), 1u) << "a write at " << t.time << " outside a writing pass";
                if (!t.taken.empty()) {
                    EXPECT_EQ(t.taken[0], 0x00) << "pointer set at " << t.time;
                }
            }
        }
    }

    void on_event(const I2cEvent& e) {
        using K = I2cEvent::Kind;
        // A reset since the last event: a writing pass due is not made, and
        // the rest of a transfer it cut short is not the image's.
        if (reset_in(last_event_, e.time) != kNever) {
            next_is_writing_pass_ = false;
            to_chip_ = false;
            read_bytes_.clear();
        }
        last_event_ = e.time;
        switch (e.kind) {
            case K::Start:
            case K::RepeatedStart:
                // The chip latches its time at every START, the one before a
                // read's address included: a glitch's STOP can make a read's
                // repeated START a plain one.
                if (Ds1307* rtc = board_.rtc())
                    for (std::uint8_t r = 0; r < 3; ++r) truth_[r] = rtc->peek(r);
                read_bytes_.clear();
                to_chip_ = false;
                break;
            case K::Address:
                if (e.address == 0x7F && scan_end_ == kNever) scanning_last_ = true;
                to_chip_ = e.address == kRtc;
                if (to_chip_ && !e.read && e.ack) {
                    transfers_.push_back({e.time, next_is_writing_pass_, {}});
                    next_is_writing_pass_ = false;
                } else if (to_chip_ && !e.read) {
                    // Refused: a writing pass that could not start is spent all the same.
                    if (next_is_writing_pass_) transfers_.push_back({e.time, true, {}});
                    next_is_writing_pass_ = false;
                }
                if (to_chip_ && e.read && !e.ack) next_is_writing_pass_ = false;
                break;
            case K::Write:
                if (to_chip_ && e.ack && !transfers_.empty()) transfers_.back().taken.push_back(e.byte);
                break;
            case K::Read:
                if (to_chip_) read_bytes_.push_back(e.byte);
                break;
            case K::Stop:
                if (scanning_last_) {
                    scan_end_ = e.time;
                    scanning_last_ = false;
                }
                if (to_chip_ && read_bytes_.size() == 3) {
                    Read r{e.time,
                           "RTC time is: " + std::to_string(nibbles(truth_[2])) + ":" +
                               std::to_string(nibbles(truth_[1])) + ":" + std::to_string(nibbles(truth_[0])),
                           {read_bytes_[0], read_bytes_[1], read_bytes_[2]}};
                    reads_.push_back(r);
                    next_is_writing_pass_ = read_bytes_[0] == 0x05;
                }
                read_bytes_.clear();
                to_chip_ = false;
                break;
        }
    }

    Board& board_;
    int handle_ = 0;
    Cycles scan_end_ = kNever;
    bool scanning_last_ = false;
    bool to_chip_ = false;
    bool next_is_writing_pass_ = false;
    std::array<std::uint8_t, 3> truth_{};
    std::vector<std::uint8_t> read_bytes_;
    std::vector<Read> reads_;
    std::vector<WriteTransfer> transfers_;
    std::vector<Cycles> resets_;  // in time order
    Cycles last_event_ = 0;
};

}  // namespace tw::test
