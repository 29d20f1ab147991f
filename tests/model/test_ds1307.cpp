// The clock chip on the bus: counting in board time, the START latch, the
// register pointer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bus/ds1307.h"
#include "bus/i2c_bus.h"
#include "bus_master.h"
#include "time/scheduler.h"

namespace tw {
namespace {

// Drives a Ds1307 model through a simulated I2C bus and a scheduler that moves board time by hand.
// A typical test sets registers by a bus write or set_registers, advances the scheduler, then
// compares what a bus read or a direct peek returns. The difference between those two matters: a
// bus read sees the time latched at the last START, while peek sees the live registers. The
// rollover table runs one parameterised test over pairs of register contents a second apart.
constexpr std::uint8_t kAddress = 0x68;
using Time = std::array<std::uint8_t, 7>;  // seconds, minutes, hours, day, date, month, year

class Ds1307Test : public ::testing::Test {
protected:
    // The constructor body runs after the members are initialised, so rtc already exists here
    // although it is declared last.
    Ds1307Test() { bus.attach(kAddress, rtc); }

    // A failed ASSERT leaves just this helper, not the test that called it, and then no STOP is
    // sent. The address byte is 0x68 << 1 = 0xD0, with the low bit clear for a write; a read sends
    // 0xD1.
    void write(std::uint8_t first, std::vector<std::uint8_t> bytes) {
        master.start();
        ASSERT_TRUE(master.address(kAddress << 1));
        ASSERT_TRUE(master.write(first));
        for (const auto byte : bytes) ASSERT_TRUE(master.write(byte));
        master.stop();
    }
    // Sets the pointer, then reads with a repeated START.
    std::vector<std::uint8_t> read(std::uint8_t first, std::size_t count) {
        // There is no STOP between setting the pointer and reading, so the second START is a
        // repeated one and latches the time that is then read.
        master.start();
        master.address(kAddress << 1);
        master.write(first);
        master.start();
        master.address((kAddress << 1) | 1);
        return read_on(count);
    }
    // Goes on with a transaction whose read address has already been sent, which lets a test put
    // its own steps before the data.
    std::vector<std::uint8_t> read_on(std::size_t count) { return master.read_then_stop(count); }
    // Collects the seven clock registers without a bus transaction, so no START latches the time
    // first.
    Time live() {
        Time t{};
        for (std::uint8_t reg = 0; reg < t.size(); ++reg) t[reg] = rtc->peek(reg);
        return t;
    }

    // Declaration order matters: members are initialised from top to bottom, and the bus, the
    // master and the chip are each built from one above them.
    Scheduler time;
    I2cBus bus{time};
    test::HandMaster master{bus};
    std::shared_ptr<Ds1307> rtc = std::make_shared<Ds1307>(time, Ds1307::Config{});
};

// The configuration takes plain decimal numbers and the registers hold BCD, so 45 minutes must
// show as 0x45 and not as 0x2D.
TEST(Ds1307Config, PowersUpAtTheConfiguredTimeInBcd) {
    Scheduler time;
    Ds1307 chip{time, {.hours = 13, .minutes = 45, .seconds = 7, .day = 3, .date = 28, .month = 2, .year = 24}};
    const Time expected{0x07, 0x45, 0x13, 0x03, 0x28, 0x02, 0x24};
    for (std::uint8_t reg = 0; reg < 7; ++reg) EXPECT_EQ(chip.peek(reg), expected[reg]) << "register " << int{reg};
    EXPECT_EQ(chip.peek(Ds1307::Control), Ds1307::kControlReset);
}

TEST_F(Ds1307Test, CountsOneSecondPerEightMillionCycles) {
    // Stopping one cycle short and then adding that cycle pins the tick to its exact cycle. The 74
    // seconds after it make 75 in all, which is 1 minute 15.
    time.advance(seconds(1) - 1);
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x00);
    time.advance(1);
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x01);
    time.advance(seconds(74));
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x15);
    EXPECT_EQ(rtc->peek(Ds1307::Minutes), 0x01);
}

// Both times are raw register bytes in the order of Time, so an hours value may carry mode bits
// and a value need not be valid BCD.
struct RolloverCase {
    const char* name;
    Time before;
    Time after;  // one second later
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the bytes.
void PrintTo(const RolloverCase& c, std::ostream* out) {
    *out << c.name;
}

class Ds1307RolloverTest : public Ds1307Test, public ::testing::WithParamInterface<RolloverCase> {};

TEST_P(Ds1307RolloverTest, OneSecondLater) {
    rtc->set_registers(0, GetParam().before);
    time.advance(seconds(1));
    EXPECT_EQ(live(), GetParam().after);
}

// Mode bits of the hours register, combined with the BCD hour in the table: 11 in the evening is
// k12h | kPm | 0x11.
constexpr std::uint8_t k12h = Ds1307::kTwelveHour, kPm = Ds1307::kPm;

// The leap year rows tell decimal from binary reading: 0x12 is year 12, a leap year, though 18 in
// binary is not; 0x10 is year 10, a common year, though 16 divides by four. The non-BCD rows show
// digits compared with their limit for equality or running to the end of their bits: 0x5F goes to
// 0x60 without a carry, while 0x79 overflows the three tens bits, returns to 0x00 and carries into
// the minutes. The last argument turns each name into the test's suffix, so names must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ds1307RolloverTest,
    ::testing::Values(
        RolloverCase{"UnitsCarryIntoTens", {0x09, 0, 0, 1, 1, 1, 0}, {0x10, 0, 0, 1, 1, 1, 0}},
        RolloverCase{"SecondsIntoMinutes", {0x59, 0x00, 0, 1, 1, 1, 0}, {0x00, 0x01, 0, 1, 1, 1, 0}},
        RolloverCase{"MinutesIntoHours", {0x59, 0x59, 0x09, 1, 1, 1, 0}, {0x00, 0x00, 0x10, 1, 1, 1, 0}},
        RolloverCase{"Midnight", {0x59, 0x59, 0x23, 0x04, 0x15, 0x06, 0x24}, {0, 0, 0x00, 0x05, 0x16, 0x06, 0x24}},
        RolloverCase{
            "DayOfWeekSixToSeven", {0x59, 0x59, 0x23, 0x06, 0x15, 0x06, 0x24}, {0, 0, 0, 0x07, 0x16, 0x06, 0x24}},
        RolloverCase{
            "DayOfWeekSevenToOne", {0x59, 0x59, 0x23, 0x07, 0x15, 0x06, 0x24}, {0, 0, 0, 0x01, 0x16, 0x06, 0x24}},
        RolloverCase{"NewYear", {0x59, 0x59, 0x23, 0x02, 0x31, 0x12, 0x09}, {0, 0, 0, 0x03, 0x01, 0x01, 0x10}},
        RolloverCase{"CenturyWraps", {0x59, 0x59, 0x23, 0x02, 0x31, 0x12, 0x99}, {0, 0, 0, 0x03, 0x01, 0x01, 0x00}},
        RolloverCase{"ThirtyDayMonth", {0x59, 0x59, 0x23, 1, 0x30, 0x04, 0x23}, {0, 0, 0, 2, 0x01, 0x05, 0x23}},
        RolloverCase{"ThirtyFirstOfJanuary", {0x59, 0x59, 0x23, 1, 0x30, 0x01, 0x23}, {0, 0, 0, 2, 0x31, 0x01, 0x23}},
        RolloverCase{"FebruaryCommonYear", {0x59, 0x59, 0x23, 1, 0x28, 0x02, 0x23}, {0, 0, 0, 2, 0x01, 0x03, 0x23}},
        RolloverCase{"FebruaryLeapYear", {0x59, 0x59, 0x23, 1, 0x28, 0x02, 0x24}, {0, 0, 0, 2, 0x29, 0x02, 0x24}},
        RolloverCase{
            "LeapYearCountsInDecimal", {0x59, 0x59, 0x23, 1, 0x28, 0x02, 0x12}, {0, 0, 0, 2, 0x29, 0x02, 0x12}},
        RolloverCase{
            "CommonYearCountsInDecimal", {0x59, 0x59, 0x23, 1, 0x28, 0x02, 0x10}, {0, 0, 0, 2, 0x01, 0x03, 0x10}},
        RolloverCase{"LeapDayEnds", {0x59, 0x59, 0x23, 1, 0x29, 0x02, 0x00}, {0, 0, 0, 2, 0x01, 0x03, 0x00}},
        RolloverCase{
            "TwelveHourMorningToNoon", {0x59, 0x59, k12h | 0x11, 1, 1, 1, 0}, {0, 0, k12h | kPm | 0x12, 1, 1, 1, 0}},
        RolloverCase{
            "TwelveHourNoonToOne", {0x59, 0x59, k12h | kPm | 0x12, 1, 1, 1, 0}, {0, 0, k12h | kPm | 0x01, 1, 1, 1, 0}},
        RolloverCase{
            "TwelveHourMidnight", {0x59, 0x59, k12h | kPm | 0x11, 1, 1, 1, 0}, {0, 0, k12h | 0x12, 2, 2, 1, 0}},
        RolloverCase{
            "TwelveHourNineToTen", {0x59, 0x59, k12h | kPm | 0x09, 1, 1, 1, 0}, {0, 0, k12h | kPm | 0x10, 1, 1, 1, 0}},
        RolloverCase{"NonBcdUnitsCountOnToFifteen", {0x0A, 0, 0, 1, 1, 1, 0}, {0x0B, 0, 0, 1, 1, 1, 0}},
        RolloverCase{"NonBcdUnitsWrapAfterFifteen", {0x0F, 0, 0, 1, 1, 1, 0}, {0x10, 0, 0, 1, 1, 1, 0}},
        RolloverCase{"NonBcdTensPassTheMaximum", {0x5F, 0, 0, 1, 1, 1, 0}, {0x60, 0, 0, 1, 1, 1, 0}},
        RolloverCase{"NonBcdTensWrapWithCarry", {0x79, 0x00, 0, 1, 1, 1, 0}, {0x00, 0x01, 0, 1, 1, 1, 0}},
        RolloverCase{"NonBcdHoursPassTwentyThree", {0x59, 0x59, 0x24, 1, 1, 1, 0}, {0, 0, 0x25, 1, 1, 1, 0}},
        RolloverCase{"DayZeroCountsToOne", {0x59, 0x59, 0x23, 0x00, 0x05, 1, 0}, {0, 0, 0, 0x01, 0x06, 1, 0}},
        RolloverCase{"DatePastMonthEndCountsOn", {0x59, 0x59, 0x23, 1, 0x31, 0x04, 0}, {0, 0, 0, 2, 0x32, 0x04, 0}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Neither the units digit A nor the top bit of the minutes is masked or corrected on the way in or
// out.
TEST_F(Ds1307Test, ANonBcdByteIsKeptAsWritten) {
    write(Ds1307::Seconds, {0x7A, 0xFF});
    EXPECT_EQ(read(Ds1307::Seconds, 2), (std::vector<std::uint8_t>{0x7A, 0xFF}));
}

TEST_F(Ds1307Test, ALongRunCrossesTheDays) {
    rtc->set_registers(0, Time{0x00, 0x00, 0x00, 0x01, 0x27, 0x02, 0x24});
    // Three days plus 1:01:01. From 27 February of leap year 24 the date passes the 28th and 29th
    // to 1 March, and the day of the week goes from 1 to 4.
    time.advance(seconds(3 * 86'400 + 3'661));
    EXPECT_EQ(live(), (Time{0x01, 0x01, 0x01, 0x04, 0x01, 0x03, 0x24}));
}

TEST_F(Ds1307Test, HaltedClockStandsStillUntilChIsCleared) {
    write(Ds1307::Seconds, {Ds1307::kClockHalt | 0x30});
    time.advance(seconds(10));
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), Ds1307::kClockHalt | 0x30);
    // Writing the seconds without the halt bit starts the clock and also begins a fresh second, so
    // two seconds later it reads exactly 0x32.
    write(Ds1307::Seconds, {0x30});
    time.advance(seconds(2));
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x32);
}

TEST(Ds1307Config, HaltedAtPowerUp) {
    Scheduler time;
    Ds1307 chip{time, {.seconds = 5, .halted = true}};
    time.advance(seconds(5));
    EXPECT_EQ(chip.peek(Ds1307::Seconds), Ds1307::kClockHalt | 0x05);
}

TEST_F(Ds1307Test, WritingSecondsRestartsTheDivider) {
    time.advance(milliseconds(700));
    write(Ds1307::Seconds, {0x10});
    // The next tick is due one second after this moment, about 1.7 s into the run, and the checks
    // below hold it to the cycle.
    const Cycles written = time.now();
    time.advance_to(seconds(1));  // the old second boundary passes unnoticed
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x10);
    time.advance_to(written + seconds(1) - 1);
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x10);
    time.advance(1);
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x11);
}

// The counterpart of the seconds write: the tick still comes at 1 s, just 300 ms after the minutes
// were written.
TEST_F(Ds1307Test, WritingOtherRegistersKeepsTheDivider) {
    time.advance(milliseconds(700));
    write(Ds1307::Minutes, {0x20});
    time.advance_to(seconds(1));
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x01);
    EXPECT_EQ(rtc->peek(Ds1307::Minutes), 0x20);
}

TEST_F(Ds1307Test, ReadsComeFromTheTimeLatchedAtStart) {
    time.advance(seconds(1) - 10);
    master.start();  // latches 00:00:00
    master.address(kAddress << 1);
    master.write(Ds1307::Seconds);
    time.advance(seconds(1));  // a tick later, same transaction
    master.start();            // repeated START: latches anew
    time.advance(seconds(1));
    master.address((kAddress << 1) | 1);
    // The value tells which time was read: 0x00 would be the first START's latch and 0x02 the live
    // register, so 0x01 is the repeated START's latch.
    EXPECT_EQ(read_on(1), (std::vector<std::uint8_t>{0x01}));
}

TEST_F(Ds1307Test, ATickDuringAReadDoesNotTearIt) {
    rtc->set_registers(0, Time{0x59, 0x59, 0x23, 1, 1, 1, 0});
    time.advance(seconds(1) - 1);
    master.start();
    master.address(kAddress << 1);
    master.write(Ds1307::Seconds);
    master.start();
    master.address((kAddress << 1) | 1);
    std::vector<std::uint8_t> got{master.read()};
    // Without the latch the remaining bytes would come from the new day and give 59 seconds, 0
    // minutes, 0 hours, day 2, a time that never was.
    time.advance(10);  // midnight passes between the bytes
    for (int i = 0; i < 3; ++i) got.push_back(master.read());
    master.stop();
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x59, 0x59, 0x23, 0x01}));
    EXPECT_EQ(read(Ds1307::Seconds, 4), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x02}));
}

TEST_F(Ds1307Test, WritesGoToTheLiveRegistersNotTheLatch) {
    master.start();
    master.address(kAddress << 1);
    master.write(Ds1307::Minutes);
    master.write(0x42);
    // Checked before the STOP: the byte takes effect as it is written, not at the end of the
    // transaction.
    EXPECT_EQ(rtc->peek(Ds1307::Minutes), 0x42);
    master.stop();
    EXPECT_EQ(read(Ds1307::Minutes, 1), (std::vector<std::uint8_t>{0x42}));
}

TEST_F(Ds1307Test, PointerStepsPerByteAndWrapsToZero) {
    write(0x3E, {0xA1, 0xA2, 0x15});  // 0x3E, 0x3F, then the seconds
    EXPECT_EQ(rtc->peek(0x3E), 0xA1);
    EXPECT_EQ(rtc->peek(0x3F), 0xA2);
    EXPECT_EQ(rtc->peek(Ds1307::Seconds), 0x15);
    // Reading three bytes from 0x3F gives 0x3F, 0x00 and 0x01, which leaves the pointer at 0x02.
    EXPECT_EQ(read(0x3F, 3), (std::vector<std::uint8_t>{0xA2, 0x15, 0x00}));
    EXPECT_EQ(rtc->pointer(), 0x02);
}

TEST_F(Ds1307Test, ReadWithoutSettingThePointerGoesOnFromTheLastByte) {
    write(Ds1307::RamStart, {0x11, 0x22, 0x33});
    // Reading one byte leaves the pointer on the second, where the next transaction picks up
    // without a pointer write.
    EXPECT_EQ(read(Ds1307::RamStart, 1), (std::vector<std::uint8_t>{0x11}));
    master.start();
    master.address((kAddress << 1) | 1);
    EXPECT_EQ(read_on(2), (std::vector<std::uint8_t>{0x22, 0x33}));
}

TEST_F(Ds1307Test, RamKeepsWhatIsWrittenAndTheClockDoesNotTouchIt) {
    std::vector<std::uint8_t> ram(56);
    for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::uint8_t>(0xC0 ^ i);
    write(Ds1307::RamStart, ram);
    // 25 hours, so the seconds, minutes, hours, day and date all roll over while the 56 RAM bytes
    // must stay as they are.
    time.advance(seconds(90'000));
    EXPECT_EQ(read(Ds1307::RamStart, ram.size()), ram);
}

// Driven directly, not through the bus: after the master's NACK the chip
// itself sends nothing more (the line floats to 0xFF) and its pointer stays
// until the next START.
TEST_F(Ds1307Test, AfterTheMastersNackItSendsNothingUntilTheNextStart) {
    write(Ds1307::RamStart, {0x11, 0x22, 0x33});
    rtc->on_start();
    ASSERT_TRUE(rtc->on_address(false));
    ASSERT_TRUE(rtc->on_write(Ds1307::RamStart));
    rtc->on_start();
    ASSERT_TRUE(rtc->on_address(true));
    EXPECT_EQ(rtc->on_read(), 0x11);
    rtc->on_master_ack(false);
    EXPECT_EQ(rtc->on_read(), 0xFF);
    // A later acknowledge does not revive the transfer; it takes a new START and address.
    rtc->on_master_ack(true);
    EXPECT_EQ(rtc->on_read(), 0xFF);
    // The two 0xFF reads did not move the pointer; it stands one past the single byte really sent.
    EXPECT_EQ(rtc->pointer(), Ds1307::RamStart + 1);
    rtc->on_start();
    ASSERT_TRUE(rtc->on_address(true));
    EXPECT_EQ(rtc->on_read(), 0x22);
}

TEST_F(Ds1307Test, AcknowledgesEveryWrittenByte) {
    master.start();
    EXPECT_TRUE(master.address(kAddress << 1));
    // The first byte sets the pointer to 0 and the other 69 are data, five more than the 64
    // registers, so the acknowledge is also checked past the wrap.
    for (int i = 0; i < 70; ++i) EXPECT_TRUE(master.write(static_cast<std::uint8_t>(i)));
    master.stop();
}

}  // namespace
}  // namespace tw
