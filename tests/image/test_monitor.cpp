// The clock monitor: time lines, writing passes, and a clock chip that goes
// away and comes back.
#include <array>
#include <cstring>
#include <regex>

#include "bus/ds1307.h"
#include "bus_log.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The times the writing passes set after a reset (seed 1): hours, minutes.
constexpr std::array<std::array<int, 2>, 8> kSeed1Times = {
    {{3, 13}, {9, 2}, {8, 0}, {6, 12}, {9, 16}, {1, 11}, {5, 3}, {3, 8}}};

std::uint8_t bcd(int v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}

class Monitor : public ImageTest {
protected:
    void start(const BoardConfig& config = {}) {
        log_.reset();  // it watches the bus of the board about to go
        boot(config);
        log_ = std::make_unique<BusLog>(board().i2c_bus());
    }
    void run(Cycles duration) {
        const RunResult r = board().run_for(duration);
        ASSERT_EQ(r.reason, StopReason::TimeReached) << r.detail;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = board_->console_text();
        std::size_t begin = 0;
        for (std::size_t end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2)
            out.push_back(text.substr(begin, end - begin));
        return out;
    }
    std::vector<std::string> time_lines() const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.starts_with("RTC time is: ")) out.push_back(l);
        return out;
    }
    std::vector<Bytes> writes_to_chip() const {
        std::vector<Bytes> out;
        for (const auto& t : log_->register_writes(0x68)) out.push_back(t.written());
        return out;
    }
    // At least `at_least` lines so far, every one of them `expected`.
    void expect_only(const std::vector<std::string>& got, const std::string& expected, std::size_t at_least) {
        ASSERT_GE(got.size(), at_least);
        for (const auto& l : got) EXPECT_EQ(l, expected);
    }
    void set_chip(std::uint8_t first, const Bytes& bytes) { board().rtc()->set_registers(first, bytes); }

    std::unique_ptr<BusLog> log_;
};

TEST_P(Monitor, DecodesBcdByTheNibbleRuleForEveryByte) {
    boot_to_main();
    struct Case {
        std::uint32_t in, out;
    };
    for (const Case c : {Case{0x00, 0},
                         {0x05, 5},
                         {0x09, 9},
                         {0x10, 10},
                         {0x23, 23},
                         {0x59, 59},
                         {0x0A, 10},
                         {0x0D, 13},
                         {0x1A, 20},
                         {0x52, 52},
                         {0x80, 80},
                         {0x85, 85},
                         {0xFF, 165}})
        EXPECT_EQ(call("bcd_to_decimal", {c.in}), c.out) << std::hex << c.in;
}

TEST_P(Monitor, TimeLinesShowHoursMinutesSecondsWithoutLeadingZeros) {
    BoardConfig config;
    config.rtc_minutes = 7;
    config.rtc_seconds = 9;
    start(config);
    run(milliseconds(600));
    const auto t = time_lines();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "RTC time is: 0:7:9");
    const std::regex shape("RTC time is: (0|[1-9][0-9]*):(0|[1-9][0-9]*):(0|[1-9][0-9]*)");
    for (const auto& l : t) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

TEST_P(Monitor, TheFirstWritingPassPrintsWhatItReadAndSetsTheFirstDrawInBcd) {
    BoardConfig config;
    config.rtc_hours = 12;
    config.rtc_minutes = 34;
    config.rtc_seconds = 4;
    start(config);
    run(seconds(3));
    const auto writes = writes_to_chip();
    ASSERT_GE(writes.size(), 1u);
    EXPECT_EQ(writes[0], (Bytes{0x00, 0x00, 0x13, 0x03}));  // register 0, then seconds, minutes, hours

    const auto t = time_lines();
    const auto fifth = std::find(t.begin(), t.end(), "RTC time is: 12:34:5");
    ASSERT_NE(fifth, t.end());
    ASSERT_NE(fifth + 1, t.end());
    EXPECT_EQ(*(fifth + 1), "RTC time is: 3:13:0");
    EXPECT_EQ(std::count(t.begin(), t.end(), "RTC time is: 12:34:5"), 1);
}

TEST_P(Monitor, EightWritingPassesSetTheSeed1TimesInOrder) {
    start();
    run(seconds(46));
    const auto writes = writes_to_chip();
    ASSERT_GE(writes.size(), kSeed1Times.size());
    for (std::size_t i = 0; i < kSeed1Times.size(); ++i) {
        const auto [hours, minutes] = kSeed1Times[i];
        EXPECT_EQ(writes[i], (Bytes{0x00, 0x00, bcd(minutes), bcd(hours)})) << "writing pass " << i + 1;
    }
    // Each write shows up as the next time line.
    const auto t = time_lines();
    for (std::size_t i = 0; i < kSeed1Times.size(); ++i) {
        const std::string line =
            "RTC time is: " + std::to_string(kSeed1Times[i][0]) + ":" + std::to_string(kSeed1Times[i][1]) + ":0";
        EXPECT_NE(std::find(t.begin(), t.end(), line), t.end()) << line;
    }
}

TEST_P(Monitor, OnlySecondsReadingExactly5Write) {
    struct Case {
        std::uint8_t seconds_byte;
        const char* printed;
    };
    for (const Case c : {Case{0x15, "0:0:15"}, {0x50, "0:0:50"}, {0x85, "0:0:85"}}) {
        start();
        set_chip(0, {c.seconds_byte, 0x00, 0x00});
        run(seconds(1));
        EXPECT_TRUE(writes_to_chip().empty()) << c.printed;
        const auto t = time_lines();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.front(), std::string("RTC time is: ") + c.printed);
    }
}

TEST_P(Monitor, SecondsReading4Then6WriteNothing) {
    BoardConfig config;
    config.rtc_seconds = 4;
    start(config);
    run(milliseconds(400));
    ASSERT_EQ(time_lines().back(), "RTC time is: 0:0:4");
    set_chip(0, {0x06});  // the chip jumps over 5
    run(seconds(1));
    EXPECT_TRUE(writes_to_chip().empty());
    const auto t = time_lines();
    EXPECT_EQ(t.back(), "RTC time is: 0:0:6");
    EXPECT_EQ(std::count(t.begin(), t.end(), "RTC time is: 0:0:5"), 0);
}

TEST_P(Monitor, AHaltedChipShowsSeconds80AndIsNeverWritten) {
    BoardConfig config;
    config.rtc_halted = true;
    start(config);
    run(seconds(3));
    expect_only(time_lines(), "RTC time is: 0:0:80", 5);
    EXPECT_TRUE(writes_to_chip().empty());
}

TEST_P(Monitor, NoWritingPassIsMissedOverAMinute) {
    start();
    run(seconds(60));
    // The firmware set every peripheral up as the models expect: the
    // emulator had nothing to report.
    EXPECT_EQ(diagnostics(), "");
    // Every reading shows seconds 0 to 5: a 5 that went by unwritten would
    // let the chip count on to 6.
    int fives = 0;
    for (const auto& t : log_->register_reads(0x68)) {
        const auto r = t.read();
        ASSERT_EQ(r.size(), 3u);
        ASSERT_LE(r[0], 0x05) << "seconds read past 5";
        fives += r[0] == 0x05;
    }
    EXPECT_EQ(static_cast<std::size_t>(fives), writes_to_chip().size());
    EXPECT_GE(fives, 10);
}

// The pacing loop's rounds, counted rather than timed: its counter is the
// one word of main's frame that changes while the loop runs, and where the
// loop ends (the next pass's read) it holds the number of rounds. Between
// passes the word is dead, so it is overwritten there: a pass that skipped
// its loop would leave the mark.
TEST_P(Monitor, EveryPassPacesWithTheFullCountWritingPassesIncluded) {
    constexpr std::uint32_t kMark = 0xA5A5A5A5;
    BoardConfig config;
    config.rtc_seconds = 4;  // a second 5 within the passes counted
    start(config);
    ASSERT_EQ(board().run_until("srand", seconds(2)).reason, StopReason::Breakpoint);
    ASSERT_EQ(board().run_until("printf", seconds(1)).reason, StopReason::Breakpoint);
    const std::uint32_t back_in_main = board().cpu().reg(Reg::LR) & ~1u;
    ASSERT_EQ(board().cpu().run(board().time().now() + milliseconds(50), back_in_main).reason, StopReason::Breakpoint);

    const std::uint32_t sp = board().cpu().reg(Reg::SP), top = sym("_estack");
    const auto frame = [&] { return board().cpu().read_memory(sp, top - sp); };
    run(milliseconds(2));
    const auto before = frame();
    run(milliseconds(2));
    const auto after = frame();
    std::vector<std::uint32_t> changed;
    for (std::uint32_t at = 0; at + 4 <= before.size(); at += 4)
        if (std::memcmp(&before[at], &after[at], 4) != 0) changed.push_back(sp + at);
    ASSERT_EQ(changed.size(), 1u) << "the loop changes its counter alone";
    const std::uint32_t counter = changed[0];
    ASSERT_GT(read32(counter), 0u);

    for (int pass = 0; pass < 15; ++pass) {
        ASSERT_EQ(board().run_until("i2c1_readMemoryMulti", seconds(1)).reason, StopReason::Breakpoint) << pass;
        EXPECT_EQ(read32(counter), 100000u) << "rounds before pass " << pass + 2;
        board().cpu().write32(counter, kMark);
        run(1000);  // off the breakpoint
    }
    EXPECT_GE(writes_to_chip().size(), 1u) << "a writing pass among them";
}

TEST_P(Monitor, WithTheChipGoneEveryPassSaysSoAndNothingHangs) {
    BoardConfig config;
    config.rtc_present = false;
    start(config);
    run(seconds(2));
    expect_only(lines(), "RTC read failed", 5);
}

// CCR 4000 makes one SCL period 1 ms: an address byte takes 9 ms, far past
// the 1000-poll bound of each wait. Every read times out and says so.
TEST_P(Monitor, WithTheBusTooSlowForItsWaitsEveryReadFails) {
    constexpr std::uint32_t kI2c1Cr1 = 0x40005400, kI2c1Ccr = 0x4000541C;
    start();
    ASSERT_EQ(board().run_until("srand", seconds(2)).reason, StopReason::Breakpoint);
    board().cpu().write32(kI2c1Cr1, 0);  // timing is set with the interface disabled
    board().cpu().write32(kI2c1Ccr, 4000);
    board().cpu().write32(kI2c1Cr1, 1);
    run(seconds(2));
    const auto l = lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], "Found I2C device at address 0x68 (hexadecimal), or 104 (decimal)");
    for (std::size_t i = 1; i < l.size(); ++i) EXPECT_EQ(l[i], "RTC read failed") << "line " << i;
    EXPECT_TRUE(log_->register_reads(0x68).empty());
}

TEST_P(Monitor, TimeLinesComeBackWithinOnePassOfTheChipsReturn) {
    BoardConfig config;
    config.rtc_present = false;
    start(config);
    auto chip = std::make_shared<Ds1307>(board().time(), Ds1307::Config{});
    const Cycles attached = seconds(1) + microseconds(123);  // at no pass boundary in particular
    board().attach_device_at(attached, 0x68, chip);
    run(seconds(2));
    // Lines that start after the return: at most the one failure whose read
    // was already under way, then time lines.
    const auto& bytes = board().console_bytes();
    const std::string text = board().console_text();
    std::vector<std::string> after;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (bytes[i].time > attached && (i == 0 || text[i - 1] == '\n'))
            after.push_back(text.substr(i, text.find("\r\n", i) - i));
    ASSERT_GE(after.size(), 2u);
    const auto first_time =
        std::find_if(after.begin(), after.end(), [](const std::string& l) { return l.starts_with("RTC time"); });
    ASSERT_NE(first_time, after.end());
    EXPECT_LE(first_time - after.begin(), 1);
    // And the chip leaving again turns them back into failures at once.
    board().detach_device_at(board().time().now(), 0x68);
    const std::size_t before = time_lines().size();
    run(seconds(1));
    EXPECT_LE(time_lines().size(), before + 1);
    EXPECT_EQ(lines().back(), "RTC read failed");
}

TW_INSTANTIATE_BUILDS(Monitor);

}  // namespace
}  // namespace tw::test
