// Scripted faults on the bus's devices, driven as a master would, in board
// time: a device unplugged and back, its address or a written byte refused,
// the clock chip sending forced bytes or losing power.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/faults.h"
#include "bus/ds1307.h"
#include "bus_master.h"

namespace tw {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FaultPlanTest : public ::testing::Test {
protected:
    FaultPlanTest() { new_board(); }
    ~FaultPlanTest() override { master_.reset(); }
    void new_board() {
        master_.reset();  // on the old board's lines
        BoardConfig config;
        config.rtc_hours = 12, config.rtc_minutes = 34, config.rtc_seconds = 56;
        config.diagnostics = &diagnostics;
        board = std::make_unique<Board>(config);
        // The test is the bus master, with no I2C1 pins to set up.
        board->i2c_bus().set_master_routed(true);
    }
    I2cBus& bus() { return board->i2c_bus(); }
    test::HandMaster& master() {
        if (!master_) master_ = std::make_unique<test::HandMaster>(bus());
        return *master_;
    }
    std::unique_ptr<test::HandMaster> master_;
    void at(Cycles when) { board->time().advance_to(when); }
    bool address(std::uint8_t address, bool read) {
        master().start();
        const bool ack = master().address(static_cast<std::uint8_t>(address << 1 | (read ? 1 : 0)));
        if (!ack) master().stop();
        return ack;
    }
    // A register write; returns the acknowledge of each byte, address first.
    std::vector<bool> write(std::uint8_t address, const Bytes& bytes) {
        std::vector<bool> acks{address_only(address)};
        if (acks[0])
            for (const auto b : bytes) acks.push_back(master().write(b));
        master().stop();
        return acks;
    }
    bool address_only(std::uint8_t address) {
        master().start();
        return master().address(static_cast<std::uint8_t>(address << 1));
    }
    // Sets the pointer, then reads `count` bytes with a repeated START; empty
    // when the address goes unanswered.
    Bytes read(std::uint8_t first, std::size_t count) {
        master().start();
        if (!master().address(0x68 << 1) || !master().write(first)) {
            master().stop();
            return {};
        }
        master().start();
        if (!master().address(0x68 << 1 | 1)) {
            master().stop();
            return {};
        }
        return master().read_then_stop(count);
    }

    std::ostringstream diagnostics;
    std::unique_ptr<Board> board;
};

TEST_F(FaultPlanTest, AnAbsentDeviceIsOffTheBusForItsWindowOnlyAndKeepsCounting) {
    board->faults().add("absent@0x68:from=1s,to=3s");
    at(seconds(1) - 1);
    EXPECT_EQ(read(0, 3), (Bytes{0x56, 0x34, 0x12}));
    at(seconds(1));
    EXPECT_EQ(bus().device(0x68), nullptr);
    EXPECT_TRUE(read(0, 3).empty());
    at(seconds(3) - 1);
    EXPECT_TRUE(read(0, 3).empty());
    at(seconds(3));
    EXPECT_EQ(read(0, 3), (Bytes{0x59, 0x34, 0x12}));  // its own oscillator ran on
    EXPECT_EQ(board->faults().ended_at(), seconds(3));
}

TEST_F(FaultPlanTest, OverlappingAbsencesEndWithTheLastOne) {
    board->faults().add("absent@0x68:from=1s,to=3s");
    board->faults().add("absent@0x68:from=2s,to=4s");
    at(seconds(3));
    EXPECT_TRUE(read(0, 1).empty());
    at(seconds(4));
    EXPECT_EQ(read(0, 1).size(), 1u);
}

// Two windows of one kind, the second inside the first: the fault is in
// force while either is open (a hold is counted, not switched), and over
// once both have ended.
TEST_F(FaultPlanTest, OverlappingWindowsOfAKindActWhileAnyIsOpen) {
    struct Case {
        const char* outer;  // from 1 s, to 4 s or for ever
        const char* inner;  // from 2 s to 3 s
        std::function<bool()> in_force;
    };
    const Case cases[] = {
        {"absent@0x68:from=1s,to=4s", "absent@0x68:from=2s,to=3s", [this] { return read(0, 1).empty(); }},
        {"nack-address@0x68:from=1s,to=4s", "nack-address@0x68:from=2s,to=3s",
         [this] {
             const bool ack = address(0x68, false);
             if (ack) master().stop();
             return !ack;
         }},
        {"nack-data@0x68:byte=2,from=1s,to=4s", "nack-data@0x68:byte=2,from=2s,to=3s",
         [this] {
             return write(0x68, {0x08, 0x11}) == std::vector<bool>{true, true, false};
         }},
        {"rtc-bytes:bytes=99,from=1s,to=4s", "rtc-bytes:bytes=99,from=2s,to=3s",
         [this] { return read(0, 1) == Bytes{0x99}; }},
        {"scl-low:at=1s,for=3s", "scl-low:at=2s,for=1s", [this] { return !bus().lines().level(I2cLine::Scl); }},
        {"scl-low:at=1s,for=forever", "scl-low:at=2s,for=1s", [this] { return !bus().lines().level(I2cLine::Scl); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.outer) + " around " + c.inner);
        new_board();
        board->faults().add(c.outer);
        board->faults().add(c.inner);
        const bool ends = std::string_view(c.outer).find("forever") == std::string_view::npos;
        for (const auto& [when, expected] : {std::pair{milliseconds(500), false}, std::pair{milliseconds(1500), true},
                                             std::pair{milliseconds(2500), true}, std::pair{milliseconds(3500), true},
                                             std::pair{milliseconds(4500), !ends}}) {
            at(when);
            EXPECT_EQ(c.in_force(), expected) << "at " << when / milliseconds(1) << " ms";
        }
    }
}

TEST_F(FaultPlanTest, AnAddressRefusedForNTriesAnswersAtTheNextWhateverTheDirection) {
    board->faults().add("nack-address@0x68:from=1s,tries=3");
    EXPECT_TRUE(address(0x68, false));  // before `from`
    master().stop();
    at(seconds(1));
    EXPECT_EQ(board->faults().ended_at(), kNever);
    EXPECT_FALSE(address(0x68, false));
    EXPECT_FALSE(address(0x68, true));
    at(seconds(2));
    EXPECT_FALSE(address(0x68, false));
    EXPECT_EQ(board->faults().ended_at(), seconds(2));
    EXPECT_EQ(read(0, 3), (Bytes{0x58, 0x34, 0x12}));
}

TEST_F(FaultPlanTest, AnAddressRefusedInAWindowAnswersFromItsEnd) {
    board->faults().add("nack-address@0x68:from=1s,to=2s");
    at(seconds(1));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(address(0x68, i % 2 == 0));
    at(seconds(2) - 1);
    EXPECT_TRUE(read(0, 1).empty());
    at(seconds(2));
    EXPECT_EQ(read(0, 1), Bytes{0x58});
}

TEST_F(FaultPlanTest, TheKthWrittenByteIsRefusedAndNotTakenInEachWriteTransfer) {
    // Byte 1 is the register pointer, byte 3 the minutes.
    board->faults().add("nack-data@0x68:byte=3");
    EXPECT_EQ(write(0x68, {0x00, 0x10, 0x20, 0x08}), (std::vector<bool>{true, true, true, false, true}));
    // The seconds were taken; the minutes were not, so the pointer stayed
    // and the byte after them went to the minutes.
    EXPECT_EQ(board->rtc()->peek(Ds1307::Seconds), 0x10);
    EXPECT_EQ(board->rtc()->peek(Ds1307::Minutes), 0x08);
    EXPECT_EQ(board->rtc()->peek(Ds1307::Hours), 0x12);
    // The count starts again with each address; reads are untouched.
    EXPECT_EQ(write(0x68, {0x01, 0x44}), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(read(0, 3), (Bytes{0x10, 0x44, 0x12}));
}

TEST_F(FaultPlanTest, ARefusedPointerByteFailsTheReadOnceForOneTry) {
    board->faults().add("nack-data@0x68:byte=1,tries=1");
    EXPECT_TRUE(read(0, 3).empty());
    EXPECT_EQ(read(0, 3), (Bytes{0x56, 0x34, 0x12}));
}

TEST_F(FaultPlanTest, ForcedBytesAreSentInTheirWindowWhileTheChipCountsOnBeneath) {
    board->faults().add("rtc-bytes:bytes=05:ff,reg=1,from=1s,to=2s");
    at(seconds(1));
    EXPECT_EQ(read(0, 4), (Bytes{0x57, 0x05, 0xFF, 0x01}));  // day 1 after the forced bytes
    at(seconds(2));
    EXPECT_EQ(read(0, 3), (Bytes{0x58, 0x34, 0x12}));
}

TEST_F(FaultPlanTest, TheLaterOfTwoForcedWindowsWinsAndTheEarlierStaysAfterItEnds) {
    board->faults().add("rtc-bytes:bytes=11:22,from=1s,to=4s");
    board->faults().add("rtc-bytes:bytes=33,from=2s,to=3s");
    at(seconds(2));
    EXPECT_EQ(read(0, 2), (Bytes{0x33, 0x22}));
    at(seconds(3));
    EXPECT_EQ(read(0, 2), (Bytes{0x11, 0x22}));
    at(seconds(4));
    EXPECT_EQ(read(0, 2), (Bytes{0x00, 0x35}));  // 12:34:56 plus 4 s
}

TEST_F(FaultPlanTest, APowerLossLeavesTheFirstPowerUpValuesWithTheOscillatorHalted) {
    write(0x68, {0x07, 0x93});        // control: OUT and SQWE set, RS 11
    write(0x68, {0x08, 0xAB, 0xCD});  // RAM
    board->faults().add("rtc-power-loss:at=1500ms");
    at(seconds(1) + milliseconds(500));
    const Bytes power_up = {0x80, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x03, 0x00, 0x00};
    EXPECT_EQ(read(0, power_up.size()), power_up);
    at(seconds(5));
    EXPECT_EQ(read(0, 1), Bytes{0x80});  // halted: no second went by
    // Clearing the halt bit starts it: one second later it counts.
    write(0x68, {0x00, 0x00});
    at(seconds(6));
    EXPECT_EQ(read(0, 1), Bytes{0x01});
}

TEST_F(FaultPlanTest, FaultsTheBoardCannotTakeAreRefusedBeforeTheRun) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case c : {
             Case{"absent@0x50:from=1s", "absent: no device at 0x50 on this board"},
             Case{"nack-address@0x51", "nack-address: no device at 0x51 on this board"},
             Case{"nack-data@0x08:byte=1", "nack-data: no device at 0x08 on this board"},
         }) {
        SCOPED_TRACE(c.text);
        try {
            board->faults().add(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const FaultError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_TRUE(board->faults().faults().empty());

    BoardConfig no_rtc;
    no_rtc.rtc_present = false;
    Board bare(no_rtc);
    EXPECT_THROW(bare.faults().add("rtc-power-loss:at=1s"), FaultError);
    EXPECT_THROW(bare.faults().add("rtc-bytes:bytes=00"), FaultError);
}

// The line faults reach the line drivers at their board times.
class RecordingLines : public LineFaultInjector {
public:
    explicit RecordingLines(const Scheduler& time) : time_(time) {}
    void stuck_sda() override { log("stuck-sda"); }
    void hold_scl_low(bool held) override { log(held ? "scl-low" : "scl-free"); }
    void glitch(bool start) override { log(start ? "start" : "stop"); }
    void lose_arbitration() override { log("arbitration"); }
    std::vector<std::string> calls;

private:
    void log(const std::string& what) { calls.push_back(what + "@" + std::to_string(time_.now())); }
    const Scheduler& time_;
};

TEST_F(FaultPlanTest, LineFaultsReachTheLineDriversAtTheirTimes) {
    RecordingLines lines(board->time());
    board->faults().set_line_faults(&lines);
    for (const char* text :
         {"stuck-sda:at=1us", "scl-low:at=2us,for=1us", "scl-low:at=5us,for=forever", "glitch:at=3us,condition=start",
          "glitch:at=3500ns,condition=stop", "arbitration:at=4us"}) {
        SCOPED_TRACE(text);
        if (std::string(text).find("ns") != std::string::npos) {
            EXPECT_THROW(board->faults().add(text), FaultSyntaxError);
            continue;
        }
        board->faults().add(text);
    }
    at(microseconds(10));
    EXPECT_EQ(lines.calls, (std::vector<std::string>{"stuck-sda@8", "scl-low@16", "scl-free@24", "start@24",
                                                     "arbitration@32", "scl-low@40"}));
    EXPECT_EQ(board->faults().ended_at(), kNever);
}

}  // namespace
}  // namespace tw
