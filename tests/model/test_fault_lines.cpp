// The line fault drivers on I2C1 as a generic driver uses it (not our
// firmware's sequences): the glitch's spurious START or STOP inside a byte
// sets BERR and changes no bit, the rival master wins the first 1 the
// interface sends (ARLO, slave mode) and its STOP frees the bus, and
// neither acts before a transfer comes.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus/i2c_bus.h"
#include "bus/i2c_lines.h"
#include "bus/line_faults.h"
#include "bus_master.h"
#include "core/diagnostics.h"
#include "periph/i2c.h"
#include "time/scheduler.h"

namespace tw {
namespace {

class LineFaultDriversTest : public ::testing::Test {
protected:
    LineFaultDriversTest() { bus.attach(0x50, device); }

    // CCR in standard mode: SCL high and low for `ccr` 8 MHz clocks each.
    void enable(std::uint32_t ccr) {
        i2c.write(I2c::CR2, 8);
        i2c.write(I2c::CCR, ccr);
        i2c.write(I2c::TRISE, 9);
        i2c.write(I2c::CR1, I2c::kCr1Pe);
    }
    void set_cr1(std::uint32_t bits) { i2c.write(I2c::CR1, i2c.read(I2c::CR1) | bits); }
    std::uint32_t sr1() { return i2c.peek(I2c::SR1); }
    std::uint32_t sr2() { return i2c.peek(I2c::SR2); }
    // START, then `byte` once SB is up; runs for `bytes_after` byte times.
    void start_and_send(std::uint8_t byte, std::uint32_t ccr) {
        set_cr1(I2c::kCr1Start);
        time.advance(4 * ccr);
        ASSERT_TRUE(sr1() & I2c::kSr1Sb) << i2c.describe_state();
        i2c.read(I2c::SR1);
        i2c.write(I2c::DR, byte);
        time.advance(12 * 2 * ccr);  // the byte, its acknowledge and some
    }

    Scheduler time;
    I2cBus bus{time};
    std::ostringstream diag_text;
    Diagnostics diag{diag_text};
    I2c i2c{"I2C1", 0x40005400, time, bus, diag};
    std::shared_ptr<test::AnsweringDevice> device = std::make_shared<test::AnsweringDevice>();
};

TEST_F(LineFaultDriversTest, AGlitchSetsBerrInTheAddressByteAndChangesNoBit) {
    struct Case {
        bool start;
        std::uint32_t ccr;
        std::uint8_t address_byte;
    };
    // A write address and a read address (a 0 first: the STOP waits for a
    // bit the interface sends as 1), at two bit rates. The glitch's START or
    // STOP sends the device back to waiting for an address: it answers
    // nothing of this byte, and the address goes unacknowledged.
    for (const Case c : {Case{true, 40, 0xA0}, Case{false, 40, 0xA0}, Case{true, 200, 0xA1}, Case{false, 200, 0xA1},
                         Case{false, 40, 0x21}}) {
        SCOPED_TRACE(std::string(c.start ? "start" : "stop") + " ccr " + std::to_string(c.ccr) + " byte " +
                     std::to_string(c.address_byte));
        i2c.reset();
        device->addressed = 0;
        const bool expect_device = c.address_byte >> 1 == 0x50;
        BusGlitch glitch(bus.lines(), time);
        enable(c.ccr);
        glitch.engage(c.start);
        time.advance(10'000);  // idle: it waits for a START
        EXPECT_FALSE(sr1() & I2c::kSr1Berr);
        start_and_send(c.address_byte, c.ccr);
        EXPECT_TRUE(glitch.done());
        EXPECT_TRUE(sr1() & I2c::kSr1Berr) << i2c.describe_state();
        EXPECT_FALSE(sr1() & I2c::kSr1Arlo);
        EXPECT_TRUE(sr2() & I2c::kSr2Msl) << "as master the transfer goes on";
        EXPECT_EQ(device->addressed, 0) << (expect_device ? "the device started over" : "nobody there");
        EXPECT_TRUE(sr1() & I2c::kSr1Af);
        // Cleared by writing 0, as every error flag.
        i2c.write(I2c::SR1, ~I2c::kSr1Berr);
        EXPECT_FALSE(sr1() & I2c::kSr1Berr);
        i2c.write(I2c::CR1, i2c.read(I2c::CR1) | I2c::kCr1Stop);
        time.advance(1000);
        EXPECT_FALSE(sr2() & I2c::kSr2Busy);
    }
}

TEST_F(LineFaultDriversTest, ARivalMasterWinsTheFirstOneSentAndItsStopFreesTheBus) {
    for (const std::uint8_t address_byte : {std::uint8_t{0xA0}, std::uint8_t{0x10}}) {
        SCOPED_TRACE(address_byte);
        i2c.reset();
        device->addressed = 0;
        ArbitrationRival rival(bus.lines(), time, "rival", microseconds(20));
        enable(40);
        rival.engage();
        time.advance(10'000);
        EXPECT_TRUE(bus.lines().level(I2cLine::Sda)) << "nothing before a START";
        start_and_send(address_byte, 40);
        EXPECT_TRUE(sr1() & I2c::kSr1Arlo) << i2c.describe_state();
        EXPECT_FALSE(sr2() & I2c::kSr2Msl) << "back to slave mode";
        EXPECT_EQ(device->addressed, 0);
        time.advance(microseconds(40));  // the rival's STOP
        EXPECT_TRUE(rival.done());
        EXPECT_FALSE(sr2() & I2c::kSr2Busy);
        EXPECT_TRUE(bus.lines().level(I2cLine::Sda));
        EXPECT_TRUE(bus.lines().level(I2cLine::Scl));
        // The interface takes the next START as ever once ARLO is cleared.
        i2c.write(I2c::SR1, ~I2c::kSr1Arlo);
        start_and_send(0xA0, 40);
        EXPECT_TRUE(sr1() & I2c::kSr1Addr);
        EXPECT_EQ(device->addressed, 1);
        i2c.write(I2c::CR1, i2c.read(I2c::CR1) | I2c::kCr1Stop);
        time.advance(1000);
    }
}

// An address of eight 0s (the general call, write): the rival has no 1 to
// win. It lets go each time SCL falls and tries again, so it never changes
// a bit the interface sent; it does hold SDA low in the acknowledge bit no
// device gives, and the interface sees that as an acknowledge, as the
// silicon would.
TEST_F(LineFaultDriversTest, ARivalNeverChangesABitSentAsZero) {
    ArbitrationRival rival(bus.lines(), time);
    enable(40);
    rival.engage();
    start_and_send(0x00, 40);
    EXPECT_FALSE(sr1() & I2c::kSr1Arlo) << i2c.describe_state();
    EXPECT_FALSE(sr1() & I2c::kSr1Af);
    EXPECT_TRUE(sr1() & I2c::kSr1Addr);
    EXPECT_TRUE(sr2() & I2c::kSr2Msl);
    EXPECT_FALSE(rival.done()) << "it still waits for a 1";
    EXPECT_EQ(device->addressed, 0);
}

// Tells how often SDA changed while SCL was high: START and STOP
// conditions, the devices' and the interface's own edges aside.
class ConditionCount : public I2cLineWatcher {
public:
    explicit ConditionCount(I2cLines& lines) : lines_(lines) { lines_.add_watcher(this); }
    ~ConditionCount() override { lines_.remove_watcher(this); }
    ConditionCount(const ConditionCount&) = delete;
    ConditionCount& operator=(const ConditionCount&) = delete;
    void on_line(I2cLine line, bool high, Cycles) override {
        if (line == I2cLine::Sda && lines_.level(I2cLine::Scl)) ++(high ? stops : starts);
    }
    int starts = 0, stops = 0;

private:
    I2cLines& lines_;
};

// A line fault that comes while an earlier one of its kind is at work
// (holding SDA, or in its transfer) leaves the earlier to act as it would
// alone, and acts itself; two that wait for the same transfer to do the
// same act on it once.
TEST_F(LineFaultDriversTest, AFaultLeavesAnEarlierOneOfItsKindUnderWay) {
    LineFaultDrivers drivers(bus.lines(), time);
    I2cLines& lines = bus.lines();
    {
        SCOPED_TRACE("stuck-sda, again after five clocks: SDA held until nine after the later");
        const auto hand = lines.add_driver("hand");
        drivers.stuck_sda();
        for (int i = 0; i < 5; ++i) {
            lines.hold(hand, I2cLine::Scl, true);
            lines.hold(hand, I2cLine::Scl, false);
        }
        drivers.stuck_sda();
        unsigned clocks = 0;
        for (; clocks < 20; ++clocks) {
            lines.hold(hand, I2cLine::Scl, true);
            if (lines.level(I2cLine::Sda)) break;  // let go as SCL falls
            lines.hold(hand, I2cLine::Scl, false);
        }
        EXPECT_EQ(clocks, 9u);
        lines.hold(hand, I2cLine::Scl, false);
    }
    {
        // The STOP ends the transfer as the START glitch sees it: it waits
        // for the next START and acts in that transfer's byte.
        SCOPED_TRACE("a START glitch and a STOP glitch waiting together: each acts");
        enable(40);
        drivers.glitch(true);
        drivers.glitch(false);
        for (const bool start_glitch : {false, true}) {
            ConditionCount conditions(lines);
            start_and_send(0xA0, 40);
            EXPECT_TRUE(sr1() & I2c::kSr1Berr) << i2c.describe_state();
            EXPECT_EQ(conditions.starts, start_glitch ? 2 : 1) << "the interface's START, and the glitch's";
            EXPECT_EQ(conditions.stops, start_glitch ? 0 : 1);
            i2c.write(I2c::SR1, ~I2c::kSr1Berr);
            set_cr1(I2c::kCr1Stop);
            time.advance(1000);
            ASSERT_FALSE(sr2() & I2c::kSr2Busy);
        }
    }
    {
        SCOPED_TRACE("arbitration twice before a transfer: one rival wins it, and the next is clean");
        drivers.lose_arbitration();
        drivers.lose_arbitration();
        start_and_send(0xA0, 40);
        EXPECT_TRUE(sr1() & I2c::kSr1Arlo) << i2c.describe_state();
        time.advance(microseconds(40));  // the rival's STOP
        i2c.write(I2c::SR1, ~I2c::kSr1Arlo);
        start_and_send(0xA0, 40);
        EXPECT_TRUE(sr1() & I2c::kSr1Addr) << i2c.describe_state();
        set_cr1(I2c::kCr1Stop);
        time.advance(1000);
        ASSERT_FALSE(sr2() & I2c::kSr2Busy);
    }
    {
        SCOPED_TRACE("arbitration, again while the rival holds SDA: it wins, and the later the next transfer");
        drivers.lose_arbitration();
        set_cr1(I2c::kCr1Start);
        time.advance(4 * 40);
        ASSERT_TRUE(sr1() & I2c::kSr1Sb) << i2c.describe_state();
        i2c.read(I2c::SR1);
        i2c.write(I2c::DR, 0xA0);
        time.advance(40 + 5);  // bit 0's SCL high, before I2C1 samples the 1 it sends
        ASSERT_FALSE(lines.level(I2cLine::Sda)) << "the rival's 0";
        drivers.lose_arbitration();
        EXPECT_FALSE(lines.level(I2cLine::Sda)) << "still the rival's 0";
        time.advance(microseconds(40));
        EXPECT_TRUE(sr1() & I2c::kSr1Arlo) << i2c.describe_state();
        EXPECT_FALSE(sr2() & I2c::kSr2Busy) << "the rival's STOP";
        i2c.write(I2c::SR1, ~I2c::kSr1Arlo);
        start_and_send(0xA0, 40);
        EXPECT_TRUE(sr1() & I2c::kSr1Arlo) << i2c.describe_state();
        time.advance(microseconds(40));
        i2c.write(I2c::SR1, ~I2c::kSr1Arlo);
        start_and_send(0xA0, 40);
        EXPECT_TRUE(sr1() & I2c::kSr1Addr) << "no rival left";
    }
}

// Each START and STOP on the lines (SDA changing while SCL is high, as the
// lines tell it), at its board time in fine steps.
class ConditionLog : public I2cLineWatcher {
public:
    struct Condition {
        Fine at;
        bool stop;
        bool operator==(const Condition&) const = default;
    };
    ConditionLog(I2cLines& lines, const Scheduler& time) : lines_(lines), time_(time) { lines_.add_watcher(this); }
    ~ConditionLog() override { lines_.remove_watcher(this); }
    ConditionLog(const ConditionLog&) = delete;
    ConditionLog& operator=(const ConditionLog&) = delete;
    void on_line(I2cLine line, bool high, Cycles) override {
        if (line == I2cLine::Sda && lines_.told(I2cLine::Scl)) conditions.push_back({time_.now_fine(), high});
    }
    std::vector<Condition> conditions;

private:
    I2cLines& lines_;
    const Scheduler& time_;
};

void PrintTo(const ConditionLog::Condition& c, std::ostream* os) {
    *os << (c.stop ? "STOP at " : "START at ") << c.at;
}

// The glitch and the rival act on the edges as the lines make them, at the
// board time each falls, not on a grid of core cycles: a master clocked at
// times between cycles gets the glitch's START three quarters into its high
// SCL to the fine step, and a master whose whole bit lies inside one core
// cycle (a fast master clocked by software) gets the glitch's STOP as its
// SCL rises and loses to the rival, whose STOP comes its timeout after the
// SCL rise our master left high.
TEST(LineFaultEdges, TheGlitchAndTheRivalActAtTheEdgesOwnBoardTimes) {
    enum class Part { StartGlitch, StopGlitch, Rival };
    struct Case {
        const char* name;
        Part part;
        Fine low, high;          // SCL's low and high times
        std::vector<bool> bits;  // sent first to last, SDA let go for a 1
        bool drops_out;          // SCL left high after the last bit's rise
    };
    const Fine slow = 5 * kFinePerCycle + kFinePerCycle / 2;  // 5.5 cycles
    const Fine fast = kFinePerCycle / 4;
    const Case cases[] = {
        {"START glitch, SCL high 5.5 cycles", Part::StartGlitch, slow, slow, {true, true, false}, false},
        {"STOP glitch, a bit in half a cycle", Part::StopGlitch, fast, fast, {true, false, true}, false},
        {"rival, a bit in half a cycle", Part::Rival, fast, fast, {false, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scheduler time;
        I2cLines lines(time);
        BusGlitch glitch(lines, time);
        ArbitrationRival rival(lines, time, "rival", microseconds(20));
        if (c.part == Part::Rival) {
            rival.engage();
        } else {
            glitch.engage(c.part == Part::StartGlitch);
        }
        ConditionLog log(lines, time);
        const auto hand = lines.add_driver("hand");
        const auto drive_at = [&](Fine at, I2cLine line, bool low) {
            time.at_fine(at, [&lines, hand, line, low] { lines.hold(hand, line, low); });
        };
        const Fine begin = 1000;  // between two core cycles
        drive_at(begin, I2cLine::Sda, true);
        Fine t = begin + c.high;
        std::vector<Fine> rises;
        for (const bool one : c.bits) {
            drive_at(t, I2cLine::Scl, true);
            drive_at(t + c.low / 4, I2cLine::Sda, !one);
            rises.push_back(t + c.low);
            drive_at(rises.back(), I2cLine::Scl, false);
            t = rises.back() + c.high;
        }
        if (!c.drops_out) drive_at(t, I2cLine::Scl, true);
        time.advance_to_fine(t + to_fine(microseconds(40)));

        std::vector<ConditionLog::Condition> expected = {{begin, false}};
        switch (c.part) {
            case Part::StartGlitch: expected.push_back({rises[1] + c.high * 3 / 4, false}); break;
            case Part::StopGlitch: expected.push_back({rises[2], true}); break;
            case Part::Rival: expected.push_back({rises[1] + to_fine(microseconds(20)), true}); break;
        }
        EXPECT_EQ(log.conditions, expected);
        EXPECT_TRUE(c.part == Part::Rival ? rival.done() : glitch.done());
    }
}

}  // namespace
}  // namespace tw
