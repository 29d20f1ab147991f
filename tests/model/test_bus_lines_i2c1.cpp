// I2C1 on lines that other drivers share: BUSY as the lines show it, a
// START held back on a busy bus, misplaced conditions, lost arbitration,
// clock stretching, SWRST and PE=0. Register sequences of a generic driver,
// not our firmware's. At CCR=40 and 8 MHz one SCL period is 80 cycles: bit i
// of a byte begun at t0 has SCL low from t0 + 80i and high from t0 + 80i + 40.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bus/faulty_device.h"
#include "bus/i2c_bus.h"
#include "bus/i2c_lines.h"
#include "bus/line_faults.h"
#include "bus_master.h"
#include "core/diagnostics.h"
#include "periph/i2c.h"
#include "time/scheduler.h"

namespace tw {
namespace {

class SharedLines : public ::testing::Test {
protected:
    static constexpr Cycles kBit = 80;

    SharedLines() { bus.attach(0x50, device); }

    void enable() {
        i2c.write(I2c::CR2, 8);
        i2c.write(I2c::CCR, 40);
        i2c.write(I2c::TRISE, 9);
        i2c.write(I2c::CR1, I2c::kCr1Pe);
    }
    void set_cr1(std::uint32_t bits) { i2c.write(I2c::CR1, i2c.read(I2c::CR1) | bits); }
    std::uint32_t sr1() { return i2c.peek(I2c::SR1); }
    std::uint32_t sr2() { return i2c.peek(I2c::SR2); }
    bool busy() { return (sr2() & I2c::kSr2Busy) != 0; }
    // A START, then the address byte written once SB is up; returns when
    // the byte began on the lines.
    Cycles start_and_send(std::uint8_t byte) {
        set_cr1(I2c::kCr1Start);
        time.advance(kBit + 1);
        EXPECT_TRUE(sr1() & I2c::kSr1Sb) << i2c.describe_state();
        i2c.read(I2c::SR1);
        i2c.write(I2c::DR, byte);
        return time.now();
    }
    // Another driver's SDA change at `when`.
    void sda_at(Cycles when, bool low) {
        time.advance_to(when);
        lines().hold(other, I2cLine::Sda, low);
    }
    I2cLines& lines() { return bus.lines(); }

    Scheduler time;
    I2cBus bus{time};
    std::ostringstream diag_text;
    Diagnostics diag{diag_text};
    I2c i2c{"I2C1", 0x40005400, time, bus, diag};
    std::shared_ptr<test::AnsweringDevice> device = std::make_shared<test::AnsweringDevice>();
    I2cLines::Driver other = bus.lines().add_driver("other");
};

TEST_F(SharedLines, BusyRisesWithALineLowAndOnlyAStopClearsIt) {
    struct Case {
        const char* name;
        I2cLine line;
        bool busy_after;  // once the line is let go again
    };
    // SDA low then high while SCL stays high is a START and then a STOP;
    // SCL low and back is no STOP, so the bus stays busy.
    const Case cases[] = {{"SDA pulse", I2cLine::Sda, false}, {"SCL pulse", I2cLine::Scl, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i2c.reset();
        enable();
        ASSERT_FALSE(busy());
        lines().hold(other, c.line, true);
        EXPECT_TRUE(busy());
        EXPECT_FALSE(sr2() & I2c::kSr2Msl);
        time.advance(500);
        lines().hold(other, c.line, false);
        EXPECT_EQ(busy(), c.busy_after);
    }
    // Disabled, the interface does not look; enabled on a line already low,
    // it is busy at once.
    i2c.reset();
    lines().hold(other, I2cLine::Scl, true);
    EXPECT_FALSE(busy());
    enable();
    EXPECT_TRUE(busy());
    lines().hold(other, I2cLine::Scl, false);
}

TEST_F(SharedLines, AStartWithdrawnWhileAnotherDriverHoldsSclInItsSetUpIsNeverMade) {
    // SCL held low from the middle of the START's set-up; software gives up
    // and clears START (or PE) before SCL is let go: no START follows on the
    // lines, and no SB that a later transfer would take for its own.
    struct Case {
        const char* name;
        std::uint32_t cleared;
    };
    for (const Case c : {Case{"START cleared", I2c::kCr1Start}, Case{"PE cleared", I2c::kCr1Start | I2c::kCr1Pe}}) {
        SCOPED_TRACE(c.name);
        i2c.reset();
        enable();
        set_cr1(I2c::kCr1Start);
        time.advance(kBit / 4);
        lines().hold(other, I2cLine::Scl, true);
        time.advance(20 * kBit);
        i2c.write(I2c::CR1, i2c.read(I2c::CR1) & ~c.cleared);
        int sda_falls = 0;
        const int listener = lines().add_listener([&](I2cLine line, bool high, Cycles) {
            if (line == I2cLine::Sda && !high) ++sda_falls;
        });
        lines().hold(other, I2cLine::Scl, false);
        time.advance(4 * kBit);
        lines().remove_listener(listener);
        EXPECT_FALSE(sr1() & I2c::kSr1Sb) << i2c.describe_state();
        EXPECT_FALSE(sr2() & I2c::kSr2Msl);
        EXPECT_EQ(sda_falls, 0);
        EXPECT_TRUE(lines().level(I2cLine::Sda));
        // Asked for again (enabled again), the START waits for a free bus as ever.
        i2c.write(I2c::CR1, I2c::kCr1Pe);
        set_cr1(I2c::kCr1Start);
        time.advance(4 * kBit);
        EXPECT_FALSE(sr1() & I2c::kSr1Sb);
    }
}

TEST_F(SharedLines, AStartOnABusyBusWaitsForTheStop) {
    enable();
    SclHold hold(lines(), time, "SCL hold");
    hold.hold_for(2000);
    set_cr1(I2c::kCr1Start);
    time.advance(4000);  // SCL let go at 2000, but no STOP yet
    EXPECT_FALSE(sr1() & I2c::kSr1Sb);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(i2c.peek(I2c::CR1) & I2c::kCr1Start) << "the request stays";
    // Another driver's STOP: SDA down and up while SCL is high.
    sda_at(time.now() + 10, true);
    sda_at(time.now() + 10, false);
    const Cycles stop = time.now();
    EXPECT_FALSE(busy());
    time.advance(kBit - 1);
    EXPECT_FALSE(sr1() & I2c::kSr1Sb) << "one SCL period to set up and hold the START";
    time.advance(1);
    EXPECT_TRUE(sr1() & I2c::kSr1Sb) << i2c.describe_state();
    EXPECT_EQ(time.now() - stop, kBit);
    EXPECT_TRUE(sr2() & I2c::kSr2Msl);
}

TEST_F(SharedLines, AStartOrStopInsideAByteSetsBerrAndTheTransferGoesOn) {
    // 0xA0 sends 1 0 1 0 0 0 0 0. Another driver's SDA changes while SCL
    // is high in bit 2 (a 1), on either side of the point where I2C1
    // samples it (20 cycles into SCL high), so no bit is lost. The device
    // takes the START or STOP as one too: it starts over, waiting for an
    // address, and answers nothing of this byte.
    struct Case {
        const char* name;
        Cycles low_at, high_at;  // from the start of the byte
    };
    const Case cases[] = {{"START: a short low pulse after the sample point", 2 * kBit + 65, 2 * kBit + 75},
                          {"STOP: SDA from bit 1 on, let go before the sample point", kBit + 10, 2 * kBit + 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i2c.reset();
        enable();
        const Cycles t0 = start_and_send(0xA0);
        sda_at(t0 + c.low_at, true);
        sda_at(t0 + c.high_at, false);
        EXPECT_TRUE(sr1() & I2c::kSr1Berr);
        time.advance_to(t0 + 9 * kBit + 1);
        EXPECT_TRUE(sr1() & I2c::kSr1Af) << "the address still went out, unanswered: " << i2c.describe_state();
        EXPECT_EQ(device->addressed, 0);
        EXPECT_FALSE(sr1() & I2c::kSr1Arlo);
        // Cleared by writing 0, kept by writing 1.
        i2c.write(I2c::SR1, ~I2c::kSr1Berr);
        EXPECT_FALSE(sr1() & I2c::kSr1Berr);
        set_cr1(I2c::kCr1Stop);
        time.advance(200);
    }
    // Between bytes (the master holding SCL low) a change of SDA is no condition.
    i2c.reset();
    enable();
    start_and_send(0xA0);
    time.advance(9 * kBit + 1);
    sda_at(time.now() + 1, true);
    sda_at(time.now() + 1, false);
    EXPECT_FALSE(sr1() & I2c::kSr1Berr);
}

TEST_F(SharedLines, ADriverHoldingSdaOverASentOneWinsTheBus) {
    // 0xA0 is 1 0 1 0 0 0 0 0. A slave stuck from the second bit on wins at
    // the third, the first 1 it overrides: two clocks since it stuck (bits
    // 1 and 2), and I2C1 is out.
    enable();
    StuckSdaSlave stuck(lines());
    const Cycles t0 = start_and_send(0xA0);
    time.advance_to(t0 + kBit + 10);
    stuck.engage();
    // Lost where bit 2 is sampled, half-way through its high SCL.
    const Cycles sampled = t0 + 2 * kBit + 60;
    time.advance_to(sampled - 1);
    EXPECT_FALSE(sr1() & I2c::kSr1Arlo) << i2c.describe_state();
    EXPECT_TRUE(sr2() & I2c::kSr2Msl);
    time.advance_to(sampled);
    EXPECT_TRUE(sr1() & I2c::kSr1Arlo) << i2c.describe_state();
    time.advance_to(t0 + 9 * kBit + 1);
    EXPECT_FALSE(sr1() & I2c::kSr1Addr);
    EXPECT_FALSE(sr2() & I2c::kSr2Msl) << "back to slave mode";
    EXPECT_TRUE(busy()) << "the bus belongs to the winner until its STOP";
    EXPECT_EQ(device->addressed, 0);
    EXPECT_EQ(stuck.clocks_seen(), 2u);
    // I2C1 lets go of SCL: nobody clocks any more.
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    EXPECT_FALSE(lines().level(I2cLine::Sda));
    // A new START waits for the bus.
    set_cr1(I2c::kCr1Start);
    time.advance(1000);
    EXPECT_FALSE(sr1() & I2c::kSr1Sb);
}

TEST_F(SharedLines, SdaHeldLowReadsAsAcknowledgeAndAsZeroBits) {
    // Nobody at 0x51, but SDA held low in the acknowledge bit: the address
    // is "acknowledged". Then the released data line would read 0xFF; held
    // low over its first four bits it reads 0x0F, in DR and on the bus.
    enable();
    std::vector<std::uint8_t> read_events;
    const int handle = bus.add_observer([&](const I2cEvent& e) {
        if (e.kind == I2cEvent::Kind::Read) read_events.push_back(e.byte);
    });
    const Cycles t0 = start_and_send(0xA3);  // 1 0 1 0 0 0 1 1
    sda_at(t0 + 8 * kBit + 10, true);
    sda_at(t0 + 9 * kBit, false);
    time.advance(1);
    ASSERT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
    EXPECT_FALSE(sr1() & (I2c::kSr1Arlo | I2c::kSr1Af));
    i2c.read(I2c::SR1);
    i2c.read(I2c::SR2);  // ADDR cleared: the byte begins now
    const Cycles t1 = time.now();
    set_cr1(I2c::kCr1Stop);  // ACK is 0: the one byte is NACKed
    sda_at(t1 + 5, true);
    sda_at(t1 + 4 * kBit + 10, false);  // while SCL is low: no STOP
    time.advance_to(t1 + 9 * kBit + 1);
    ASSERT_TRUE(sr1() & I2c::kSr1Rxne) << i2c.describe_state();
    EXPECT_EQ(i2c.read(I2c::DR), 0x0Fu);
    // The bus's observers hear the byte as it was on the lines.
    EXPECT_EQ(read_events, (std::vector<std::uint8_t>{0x0F}));
    bus.remove_observer(handle);
}

// The acknowledge the bus's observers hear is the one I2C1 saw on SDA:
// another driver holding SDA low over the acknowledge bit acknowledges an
// address nobody answers, or a byte the device refuses (and does not take),
// in SR1 as on the lines and in the trace.
TEST_F(SharedLines, AnAcknowledgeIsToldAsTheLinesHadIt) {
    struct Case {
        const char* name;
        bool data_byte;  // else the address of nobody
        bool held;       // SDA held low over the acknowledge bit
    };
    const Case cases[] = {
        {"address of nobody", false, false},
        {"address of nobody, SDA held", false, true},
        {"refused data byte", true, false},
        {"refused data byte, SDA held", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refusing = std::make_shared<FaultyDevice>(time, device);
        refusing->nack_data(1, 0, kNever, std::nullopt);
        bus.attach(0x50, refusing);
        i2c.reset();
        enable();
        std::vector<bool> acks;  // of the byte in question, as the observers hear it
        const auto kind = c.data_byte ? I2cEvent::Kind::Write : I2cEvent::Kind::Address;
        const int handle = bus.add_observer([&](const I2cEvent& e) {
            if (e.kind == kind) acks.push_back(e.ack);
        });
        std::vector<std::pair<Cycles, bool>> sda;  // SDA's edges as recorded
        const int listener = lines().add_listener([&](I2cLine line, bool high, Cycles when) {
            if (line == I2cLine::Sda) sda.emplace_back(when, high);
        });
        Cycles t0 = start_and_send(c.data_byte ? 0xA0 : 0xA2);
        if (c.data_byte) {
            time.advance_to(t0 + 9 * kBit + 1);
            ASSERT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
            i2c.read(I2c::SR1);
            i2c.read(I2c::SR2);
            i2c.write(I2c::DR, 0x55);
            t0 = time.now();
        }
        if (c.held) {
            sda_at(t0 + 8 * kBit + 10, true);
            sda_at(t0 + 9 * kBit, false);
        }
        time.advance_to(t0 + 9 * kBit + 1);
        EXPECT_EQ((sr1() & I2c::kSr1Af) != 0, !c.held) << i2c.describe_state();
        EXPECT_EQ(acks, std::vector<bool>{c.held});
        const Cycles sampled = t0 + 8 * kBit + kBit / 2 + kBit / 4;  // the middle of the bit's high SCL
        bool sda_high = true;
        for (const auto& [when, high] : sda)
            if (when <= sampled) sda_high = high;
        EXPECT_EQ(!sda_high, c.held) << "SDA on the lines where I2C1 samples the acknowledge";
        set_cr1(I2c::kCr1Stop);
        time.advance(kBit);
        lines().remove_listener(listener);
        bus.remove_observer(handle);
    }
}

TEST_F(SharedLines, SclHeldLowByAnotherStretchesTheByte) {
    struct Case {
        const char* name;
        Cycles hold;  // from bit 3's high phase on
    };
    const Case cases[] = {{"no hold", 0}, {"short hold", 300}, {"long hold", 5000}};
    // The byte runs on late by the part of the hold past the point where
    // I2C1 would have let SCL rise again (bit 4's rise): its own low time
    // runs under the hold, and each bit counts its high time from SCL's rise.
    constexpr Cycles kHeldFrom = 3 * kBit + 50, kNextRise = 4 * kBit + kBit / 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i2c.reset();
        enable();
        const Cycles t0 = start_and_send(0xA0);
        SclHold hold(lines(), time);
        if (c.hold) {
            time.advance_to(t0 + kHeldFrom);
            hold.hold_for(c.hold);
        }
        const Cycles due = t0 + 9 * kBit + (c.hold ? c.hold - (kNextRise - kHeldFrom) : 0);
        time.advance_to(due - 1);
        EXPECT_FALSE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
        time.advance_to(due);
        EXPECT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
        EXPECT_FALSE(sr1() & I2c::kSr1Arlo);
        set_cr1(I2c::kCr1Stop);
        time.advance(200);
    }
}

TEST_F(SharedLines, SwrstClearsABusyFlagLeftByTheLines) {
    enable();
    lines().hold(other, I2cLine::Scl, true);
    lines().hold(other, I2cLine::Scl, false);
    ASSERT_TRUE(busy());
    i2c.write(I2c::SR1, ~I2c::kSr1Berr);
    i2c.write(I2c::CR1, i2c.read(I2c::CR1) | I2c::kCr1Swrst);
    i2c.write(I2c::CCR, 40);  // held in reset: ignored
    EXPECT_EQ(i2c.peek(I2c::CCR), 0u);
    EXPECT_EQ(sr2(), 0u);
    i2c.write(I2c::CR1, 0);
    EXPECT_EQ(i2c.peek(I2c::CR1), 0u);
    EXPECT_EQ(sr2(), 0u);
    enable();
    EXPECT_FALSE(busy()) << "the lines are high: nothing sets it again";
    set_cr1(I2c::kCr1Start);
    time.advance(kBit + 1);
    EXPECT_TRUE(sr1() & I2c::kSr1Sb);
}

TEST_F(SharedLines, PeClearedInAByteLetsGoOfTheLinesWhenTheByteEnds) {
    enable();
    const Cycles t0 = start_and_send(0xA0);
    time.advance_to(t0 + 2 * kBit + 10);
    i2c.write(I2c::CR1, 0);
    // Still clocking: SCL low in each bit's first half, high in its second.
    time.advance_to(t0 + 6 * kBit + 10);
    EXPECT_FALSE(lines().level(I2cLine::Scl));
    time.advance_to(t0 + 6 * kBit + 50);
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    time.advance_to(t0 + 9 * kBit + 2 * kBit);
    EXPECT_TRUE(lines().level(I2cLine::Scl));
    EXPECT_TRUE(lines().level(I2cLine::Sda));
    EXPECT_EQ(sr2() & (I2c::kSr2Msl | I2c::kSr2Tra), 0u);
    EXPECT_EQ(sr1(), 0u);
}

// Sends its bytes in turn and acknowledges everything.
class SendingDevice : public I2cDevice {
public:
    explicit SendingDevice(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::string kind() const override { return "sending"; }
    bool on_address(bool) override { return true; }
    bool on_write(std::uint8_t) override { return true; }
    std::uint8_t on_read() override { return bytes_.at(next_++ % bytes_.size()); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t next_ = 0;
};

TEST_F(SharedLines, ASwrstWhileTheDeviceSendsLeavesItHoldingSdaUntilItsByteIsClockedOut) {
    // A device sending 0x00, then 0x3C. SWRST lets go of the lines with the
    // device at some point of its first byte: it keeps SDA low, I2C1 is
    // busy once enabled again, and clocks by another driver take the rest
    // of the byte out of it (it lets go for the acknowledge bit, at the
    // eighth fall). After a STOP the next read gets its next byte.
    struct Case {
        const char* name;
        Cycles cut;           // after ADDR was cleared (the byte's begin)
        unsigned clocks_out;  // by hand until SDA reads high
    };
    const Case cases[] = {
        {"ADDR set, SCL stretched", 0, 8},
        {"bit 0, SCL high", 60, 8},
        {"bit 3, SCL low", 3 * kBit + 10, 5},
        {"bit 7, SCL high", 7 * kBit + 60, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.attach(0x50, std::make_shared<SendingDevice>(std::vector<std::uint8_t>{0x00, 0x3C}));
        i2c.reset();
        enable();
        set_cr1(I2c::kCr1Ack);
        const Cycles t0 = start_and_send(0xA1);
        time.advance_to(t0 + 9 * kBit + 1);
        ASSERT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
        if (c.cut > 0) {
            i2c.read(I2c::SR1);
            i2c.read(I2c::SR2);  // the byte begins now
            time.advance(c.cut);
        }
        i2c.write(I2c::CR1, i2c.read(I2c::CR1) | I2c::kCr1Swrst);
        EXPECT_FALSE(lines().level(I2cLine::Sda)) << "the device's 0";
        EXPECT_TRUE(lines().level(I2cLine::Scl));
        i2c.write(I2c::CR1, 0);
        enable();
        EXPECT_TRUE(busy());

        unsigned clocks = 0;
        for (; clocks < 9 && !lines().level(I2cLine::Sda); ++clocks) {
            lines().hold(other, I2cLine::Scl, true);
            time.advance(kBit / 2);
            lines().hold(other, I2cLine::Scl, false);
            time.advance(kBit / 2);
        }
        EXPECT_EQ(clocks, c.clocks_out);
        lines().hold(other, I2cLine::Scl, true);  // the ninth fall: the device is done
        lines().hold(other, I2cLine::Sda, true);
        lines().hold(other, I2cLine::Scl, false);
        lines().hold(other, I2cLine::Sda, false);  // a STOP
        EXPECT_FALSE(busy());

        const Cycles t1 = start_and_send(0xA1);
        time.advance_to(t1 + 9 * kBit + 1);
        ASSERT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
        i2c.write(I2c::CR1, i2c.read(I2c::CR1) & ~I2c::kCr1Ack);
        i2c.read(I2c::SR1);
        i2c.read(I2c::SR2);
        set_cr1(I2c::kCr1Stop);
        time.advance(10 * kBit);
        ASSERT_TRUE(sr1() & I2c::kSr1Rxne) << i2c.describe_state();
        EXPECT_EQ(i2c.read(I2c::DR), 0x3Cu);
        time.advance(4 * kBit);
        EXPECT_FALSE(busy());
    }
}

TEST_F(SharedLines, ASwrstInTheAcknowledgeBitLeavesTheDeviceHoldingItUntilSclFalls) {
    // The device acknowledges at the eighth fall and lets go at the ninth:
    // an interface reset in between leaves SDA low until someone clocks SCL
    // once. Earlier in the byte the device holds nothing: the lines go high
    // and the devices take it as a STOP.
    struct Case {
        const char* name;
        bool data_byte;  // else the address byte
        Cycles cut;      // into the byte
        bool held;
    };
    const Case cases[] = {
        {"address, acknowledge bit, SCL low", false, 8 * kBit + 10, true},
        {"address, acknowledge bit, SCL high", false, 8 * kBit + 60, true},
        {"data, acknowledge bit, SCL low", true, 8 * kBit + 10, true},
        {"address, bit 3", false, 3 * kBit + 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i2c.reset();
        enable();
        std::vector<I2cEvent::Kind> events;
        const int handle = bus.add_observer([&](const I2cEvent& e) { events.push_back(e.kind); });
        Cycles t0 = start_and_send(0xA0);
        if (c.data_byte) {
            time.advance_to(t0 + 9 * kBit + 1);
            ASSERT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
            i2c.read(I2c::SR1);
            i2c.read(I2c::SR2);
            i2c.write(I2c::DR, 0x55);
            t0 = time.now();
        }
        time.advance_to(t0 + c.cut);
        i2c.write(I2c::CR1, i2c.read(I2c::CR1) | I2c::kCr1Swrst);
        EXPECT_EQ(lines().level(I2cLine::Sda), !c.held);
        EXPECT_TRUE(lines().level(I2cLine::Scl));
        i2c.write(I2c::CR1, 0);
        enable();
        EXPECT_EQ(busy(), c.held);
        if (c.held) {
            lines().hold(other, I2cLine::Scl, true);  // the fall that ends the bit
            EXPECT_TRUE(lines().level(I2cLine::Sda));
            lines().hold(other, I2cLine::Sda, true);
            lines().hold(other, I2cLine::Scl, false);
            lines().hold(other, I2cLine::Sda, false);  // a STOP
        }
        EXPECT_FALSE(busy());
        EXPECT_EQ(events.back(), I2cEvent::Kind::Stop);
        const auto addresses = std::count(events.begin(), events.end(), I2cEvent::Kind::Address);
        EXPECT_EQ(addresses, c.held || c.data_byte ? 1 : 0) << "an address answered once, or never";
        bus.remove_observer(handle);
    }
}

TEST_F(SharedLines, ASwrstInAByteAHeldSclStalledIsNotInItsAcknowledgeBit) {
    // SCL held low from bit 3 or bit 7 of a byte on, long past the byte's
    // unstretched end: the byte is still at that bit when SWRST comes. A
    // byte I2C1 sends has not reached the device, which takes nothing and
    // acknowledges nothing; a device sending holds its bit (a 0) until the
    // rest of its byte is clocked out by hand.
    struct Case {
        const char* name;
        std::uint8_t address;
        bool data_byte;  // the byte after the address (0x55 sent, or 0x00 received)
        unsigned bit;    // SCL held from this bit's low half on
    };
    const Case cases[] = {
        {"address, bit 3", 0xA0, false, 3},      {"address, bit 7", 0xA0, false, 7},
        {"data sent, bit 7", 0xA0, true, 7},     {"data received, bit 3", 0xA1, true, 3},
        {"data received, bit 7", 0xA1, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool receiving = c.data_byte && (c.address & 1u);
        bus.attach(0x50, std::make_shared<SendingDevice>(std::vector<std::uint8_t>{0x00}));
        i2c.reset();
        enable();
        std::vector<I2cEvent::Kind> events;
        const int handle = bus.add_observer([&](const I2cEvent& e) { events.push_back(e.kind); });
        Cycles t0 = start_and_send(c.address);
        if (c.data_byte) {
            time.advance_to(t0 + 9 * kBit + 1);
            ASSERT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
            i2c.read(I2c::SR1);
            i2c.read(I2c::SR2);  // a received byte begins now
            if (!receiving) i2c.write(I2c::DR, 0x55);
            t0 = time.now();
        }
        time.advance_to(t0 + c.bit * kBit + 10);
        lines().hold(other, I2cLine::Scl, true);
        time.advance(20 * kBit);
        i2c.write(I2c::CR1, i2c.read(I2c::CR1) | I2c::kCr1Swrst);
        lines().hold(other, I2cLine::Scl, false);
        const auto kind =
            c.data_byte ? (receiving ? I2cEvent::Kind::Read : I2cEvent::Kind::Write) : I2cEvent::Kind::Address;
        EXPECT_EQ(std::count(events.begin(), events.end(), kind), 0) << "the byte under way never ended";
        if (receiving) {
            EXPECT_FALSE(lines().level(I2cLine::Sda)) << "the device's 0";
        }
        // A recovery by hand: SCL clocked until SDA reads high, then a START
        // and a STOP with SCL high throughout (the reset made no STOP: SDA
        // was let go while SCL was held).
        unsigned clocks = 0;
        for (; clocks < 9 && !lines().level(I2cLine::Sda); ++clocks) {
            lines().hold(other, I2cLine::Scl, true);
            time.advance(kBit / 2);
            lines().hold(other, I2cLine::Scl, false);
            time.advance(kBit / 2);
        }
        if (receiving) {
            EXPECT_EQ(clocks, 8 - c.bit);
        }
        EXPECT_TRUE(lines().level(I2cLine::Sda)) << "nobody holds SDA";
        lines().hold(other, I2cLine::Sda, true);
        lines().hold(other, I2cLine::Sda, false);
        EXPECT_EQ(events.back(), I2cEvent::Kind::Stop);
        bus.remove_observer(handle);
    }
}

TEST(StuckSdaSlave, LetsGoAtTheFallingEdgeAfterItsClocks) {
    for (unsigned clocks : {1u, 4u, 9u, 20u}) {
        SCOPED_TRACE(clocks);
        Scheduler time;
        I2cLines lines(time);
        const auto hand = lines.add_driver("hand");
        StuckSdaSlave stuck(lines);
        stuck.engage(clocks);
        const unsigned needed = std::min(clocks, StuckSdaSlave::kMaxClocks);
        unsigned released_after = 0;
        for (unsigned i = 1; i <= 12 && !released_after; ++i) {
            lines.hold(hand, I2cLine::Scl, true);
            if (lines.level(I2cLine::Sda)) released_after = i - 1;
            lines.hold(hand, I2cLine::Scl, false);
            if (!released_after) {
                EXPECT_FALSE(lines.level(I2cLine::Sda)) << "it changes SDA only while SCL is low";
            }
        }
        EXPECT_EQ(released_after, needed);
        EXPECT_FALSE(stuck.holding());
    }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Every driver's level counts whether or not anyone listens, and the
// listeners hear each change at its time, the drivers' changes interleaved.
TEST(HeldLines, CountWithoutAListenerAndAreHeardInTimeOrder) {
    Scheduler time;
    I2cLines lines(time);
    const auto master = lines.add_driver("master");
    const auto hand = lines.add_driver("hand");
    lines.hold(hand, I2cLine::Scl, true);
    EXPECT_FALSE(lines.level(I2cLine::Scl)) << "nobody listens, the line is still low";
    lines.hold(hand, I2cLine::Scl, false);
    EXPECT_TRUE(lines.level(I2cLine::Scl));

    std::vector<std::tuple<I2cLine, bool, Cycles>> heard;
    lines.add_listener([&](I2cLine line, bool high, Cycles when) { heard.emplace_back(line, high, when); });
    // The master clocks SCL at 120 and 200; the hand pulls SDA low at 150
    // and lets go at 250.
    const auto at = [&](Cycles when, I2cLines::Driver driver, I2cLine line, bool low) {
        time.advance_to(when);
        lines.hold(driver, line, low);
    };
    at(120, master, I2cLine::Scl, true);
    at(150, hand, I2cLine::Sda, true);
    at(200, master, I2cLine::Scl, false);
    at(250, hand, I2cLine::Sda, false);
    time.advance_to(300);
    const std::vector<std::tuple<I2cLine, bool, Cycles>> expected = {
        {I2cLine::Scl, false, 120}, {I2cLine::Sda, false, 150}, {I2cLine::Scl, true, 200}, {I2cLine::Sda, true, 250}};
    EXPECT_EQ(heard, expected);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Recorded, a lost arbitration shows the bits that went out and SCL let go
// as the lost bit rose: after it only the winner's SDA low remains.
TEST_F(SharedLines, ALostArbitrationIsRecordedUpToTheLostBit) {
    std::vector<std::tuple<I2cLine, bool, Cycles>> heard;
    lines().add_listener([&](I2cLine line, bool high, Cycles when) { heard.emplace_back(line, high, when); });
    enable();
    const Cycles t0 = start_and_send(0xA0);  // 1 0 1 ...: the winner holds SDA from bit 1, wins at bit 2
    sda_at(t0 + kBit + 20, true);
    time.advance_to(t0 + 9 * kBit + 1);
    ASSERT_TRUE(sr1() & I2c::kSr1Arlo);
    std::vector<std::tuple<I2cLine, bool, Cycles>> in_byte;
    for (const auto& e : heard)
        if (std::get<2>(e) >= t0) in_byte.push_back(e);
    const std::vector<std::tuple<I2cLine, bool, Cycles>> expected = {
        {I2cLine::Sda, true, t0 + 10},           {I2cLine::Scl, true, t0 + 40},          // bit 0: a 1
        {I2cLine::Scl, false, t0 + kBit},        {I2cLine::Sda, false, t0 + kBit + 10},  // bit 1: a 0
        {I2cLine::Scl, true, t0 + kBit + 40},    {I2cLine::Scl, false, t0 + 2 * kBit},
        {I2cLine::Scl, true, t0 + 2 * kBit + 40}};  // bit 2: SDA stays low, the winner's
    EXPECT_EQ(in_byte, expected);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// After a lost arbitration the devices are mid-transfer; a STOP made by
// another driver ends it for them and for the trace, and the next START
// is a plain one again.
TEST_F(SharedLines, AStopByAnotherDriverEndsTheTransferForTheDevices) {
    std::vector<I2cEvent::Kind> seen;
    bus.add_observer([&](const I2cEvent& e) { seen.push_back(e.kind); });
    enable();
    const Cycles t0 = start_and_send(0xA0);
    sda_at(t0 + kBit + 20, true);
    time.advance_to(t0 + 9 * kBit + 1);
    ASSERT_TRUE(sr1() & I2c::kSr1Arlo);
    ASSERT_TRUE(bus.busy());
    sda_at(time.now() + 10, false);  // SCL is high: a STOP
    EXPECT_FALSE(bus.busy());
    EXPECT_FALSE(busy());
    set_cr1(I2c::kCr1Start);
    time.advance(kBit + 1);
    ASSERT_TRUE(sr1() & I2c::kSr1Sb);
    const std::vector<I2cEvent::Kind> expected = {I2cEvent::Kind::Start, I2cEvent::Kind::Stop, I2cEvent::Kind::Start};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Recorded, a byte whose clock another driver held shows all nine clocks,
// the held ones late by the hold: a logic analyser reads the byte and its
// acknowledge as sent.
TEST_F(SharedLines, AStretchedByteIsRecordedWithAllItsClocks) {
    for (const Cycles hold_at : {Cycles{0}, 3 * kBit + 50, 5 * kBit + 10}) {
        SCOPED_TRACE(hold_at);
        std::vector<std::tuple<I2cLine, bool, Cycles>> heard;
        const int handle =
            lines().add_listener([&](I2cLine line, bool high, Cycles when) { heard.emplace_back(line, high, when); });
        i2c.reset();
        enable();
        const Cycles t0 = start_and_send(0xA0);
        SclHold hold(lines(), time);
        if (hold_at) {
            time.advance_to(t0 + hold_at);
            hold.hold_for(300);
        }
        time.advance_to(t0 + 9 * kBit + 300 + 1);
        ASSERT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
        lines().remove_listener(handle);
        bool scl = false, sda = false;
        std::vector<int> bits;
        for (const auto& [line, high, when] : heard) {
            if (when < t0) {
                (line == I2cLine::Scl ? scl : sda) = high;
                continue;
            }
            if (line == I2cLine::Scl) {
                if (high && !scl) bits.push_back(sda ? 1 : 0);
                scl = high;
            } else {
                sda = high;
            }
        }
        const std::vector<int> expected = {1, 0, 1, 0, 0, 0, 0, 0, 0};  // 0xA0, acknowledged
        EXPECT_EQ(std::vector<int>(bits.begin(), bits.begin() + std::min<std::size_t>(bits.size(), 9)), expected);
        set_cr1(I2c::kCr1Stop);
        time.advance(200);
    }
}

}  // namespace
}  // namespace tw
