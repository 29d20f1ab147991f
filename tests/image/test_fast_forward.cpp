// The loop fast-forward must change nothing the firmware sees. Boards with
// every speed-up on run side by side with boards with all of them off: the
// product's images, the RAM-code image, an image that clocks the bus by
// software, an image polling a timer's update flag, an image that both
// watchdogs reset, one counting its starts in a backup register, two tasks switched by SysTick and PendSV, one polling
// EXTI for the edges of a pin driven from outside, one taking a pin's EXTI interrupt, and loops of other shapes (counts
// up and down in a register and in RAM, polls with and without a bound, a loop reading a data register, nested loops),
// and the loop-shapes image's shapes. At every stop both agree on board time, instruction count, registers, RAM and
// every peripheral register; every peripheral access comes at the same board time from the same PC with the same value;
// the console bytes with their times and the I2C trace match.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <sstream>

#include "board/faults.h"
#include "board_snapshot.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kData = 0x20003000;  // the loops' RAM words
constexpr std::uint32_t kStack = 0x20004000;
constexpr std::uint32_t kUsart2 = 0x40004400;  // SR at +0, DR at +4
constexpr std::uint32_t kCr1 = 0x0C, kUe = 1u << 13, kTe = 1u << 3;
constexpr std::uint32_t kRxne = 1u << 5, kTc = 1u << 6;
constexpr std::uint32_t kRccApb1enr = 0x4002101C, kUsart2Clock = 1u << 17;

std::string describe(const I2cEvent& e) {
    std::ostringstream s;
    s << e.time << " " << static_cast<int>(e.kind) << " " << int{e.address} << (e.read ? "r " : "w ") << int{e.byte}
      << (e.ack ? " ack" : " nack");
    return s.str();
}

std::string describe(const RegisterAccess& a) {
    std::ostringstream s;
    s << a.time << " pc " << std::hex << a.pc << (a.write ? " w " : " r ") << a.address << " " << a.value << " "
      << std::dec << a.size;
    return s.str();
}

// A board with every speed-up on or all off, recording what it did.
struct Recorded {
    std::unique_ptr<Board> board;
    std::vector<std::string> bus, accesses;
    std::ostringstream diagnostics;

    // `square`: `pin` driven from outside as a square wave of that period
    // (0: not driven).
    Recorded(const std::string& path, bool speed_ups, Cycles square = 0, Pin pin = {'A', 0}) {
        BoardConfig config;
        config.fast_stores = speed_ups;
        config.fast_forward = speed_ups;
        config.direct_hooks = speed_ups;
        config.diagnostics = &diagnostics;
        for (Cycles at = square / 4; square && at < seconds(4); at += square / 2)
            config.pins.push_back({pin, config.pins.size() % 2 ? PinLevel::Low : PinLevel::High, at});
        board = std::make_unique<Board>(config);
        board->load(path);
        board->i2c_bus().add_observer([this](const I2cEvent& e) { bus.push_back(describe(e)); });
    }
    // Every peripheral access from now on (an observer on the bus: the
    // fast-forward must not skip what it would have heard).
    void record_accesses() {
        board->mmio().add_observer([this](const RegisterAccess& a) { accesses.push_back(describe(a)); });
    }
};

struct Case {
    std::string build;
    std::string image;
    // Every peripheral access recorded: with the bus observed, no loop
    // that reads a peripheral is skipped; without, polls of status are.
    bool watch_bus;
    Cycles square = 0;       // a pin driven as a square wave of this period
    Pin square_pin{'A', 0};  // which
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.build << " " << c.image << (c.watch_bus ? " watching the bus" : "");
}

class FastForwardExact : public ::testing::TestWithParam<Case> {};

TEST_P(FastForwardExact, OnAndOffAgreeAtEveryStopAndEveryAccess) {
    const Case c = GetParam();
    Recorded fast(image_path(c.build, c.image), true, c.square, c.square_pin),
        slow(image_path(c.build, c.image), false, c.square, c.square_pin);
    if (c.watch_bus) {
        fast.record_accesses();
        slow.record_accesses();
    }

    run_in_lockstep(*fast.board, *slow.board, 11, seconds(3));
    if (HasFailure()) return;
    ASSERT_EQ(fast.accesses.size(), slow.accesses.size());
    for (std::size_t i = 0; i < fast.accesses.size(); ++i)
        ASSERT_EQ(fast.accesses[i], slow.accesses[i]) << "peripheral access " << i;
    if (c.watch_bus) {
        EXPECT_GT(fast.accesses.size(), 100u);
    }
    EXPECT_EQ(fast.bus, slow.bus);
    EXPECT_EQ(fast.diagnostics.str(), slow.diagnostics.str());
    EXPECT_GT(fast.board->cpu().rounds_skipped(), 0u) << "nothing was fast-forwarded";
    EXPECT_EQ(slow.board->cpu().rounds_skipped(), 0u);
    EXPECT_TRUE(fast.board->cpu().direct_hooks()) << fast.diagnostics.str();
    EXPECT_FALSE(slow.board->cpu().direct_hooks());
}

INSTANTIATE_TEST_SUITE_P(Images, FastForwardExact,
                         ::testing::Values(Case{"debug", "tickwell", false}, Case{"release", "tickwell", false},
                                           Case{"debug", "tickwell", true}, Case{"release", "tickwell", true},
                                           Case{"debug", "ram-code", false}, Case{"release", "ram-code", true},
                                           Case{"debug", "bitbang-rtc", true}, Case{"release", "bitbang-rtc", false},
                                           Case{"debug", "timer-tick", false}, Case{"release", "timer-tick", true},
                                           Case{"debug", "clock72", false}, Case{"release", "clock72", false},
                                           Case{"debug", "watchdogs", true}, Case{"release", "watchdogs", false},
                                           Case{"debug", "backup-boots", false}, Case{"release", "backup-boots", false},
                                           Case{"debug", "pwm", true}, Case{"release", "pwm", false},
                                           Case{"debug", "timer-irq", false}, Case{"release", "timer-irq", true},
                                           Case{"debug", "tasks", true}, Case{"release", "tasks", false},
                                           Case{"debug", "pin-edges", false, milliseconds(200)},
                                           Case{"release", "pin-edges", true, milliseconds(70)},
                                           Case{"debug", "pin-irq", true, milliseconds(300), {'B', 12}},
                                           Case{"release", "pin-irq", false, milliseconds(90), {'B', 12}},
                                           Case{"debug", "capture", true}, Case{"release", "capture", false}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name = param.param.build + "_" + param.param.image +
                                                (param.param.watch_bus ? "_bus_watched" : "");
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Interrupt-driven images: a tick waited on spinning and in WFI.
INSTANTIATE_TEST_SUITE_P(Interrupts, FastForwardExact,
                         ::testing::Values(Case{"debug", "tick-wait", false}, Case{"release", "tick-wait", true},
                                           Case{"debug", "tick-sleep", true}, Case{"release", "tick-sleep", false}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name = param.param.build + "_" + param.param.image +
                                                (param.param.watch_bus ? "_bus_watched" : "");
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Watchdog resets landing inside a straight line of instructions.
INSTANTIATE_TEST_SUITE_P(Resets, FastForwardExact,
                         ::testing::Values(Case{"debug", "watchdog-edge", true},
                                           Case{"release", "watchdog-edge", false}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name = param.param.build + "_" + param.param.image +
                                                (param.param.watch_bus ? "_bus_watched" : "");
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The product image under bus faults, on and off in lockstep: the polls of
// SR1 skipped past the bus's events see their flags rise at events of every
// kind (arbitration lost to another master, SCL held low by another driver
// stretching the clock, a slave holding SDA, a START or STOP out of place, an
// address or a byte not acknowledged).
struct FaultCase {
    std::string build;
    const char* fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.build << " " << c.fault;
}

class FastForwardUnderFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FastForwardUnderFaults, OnAndOffAgreeAtEveryStop) {
    const FaultCase& c = GetParam();
    Recorded fast(image_path(c.build, "tickwell"), true), slow(image_path(c.build, "tickwell"), false);
    for (Recorded* r : {&fast, &slow}) r->board->faults().add(c.fault);
    run_in_lockstep(*fast.board, *slow.board, 17, milliseconds(1500));
    if (HasFailure()) return;
    EXPECT_EQ(fast.bus, slow.bus);
    EXPECT_EQ(fast.diagnostics.str(), slow.diagnostics.str());
    EXPECT_GT(fast.board->cpu().rounds_skipped(), 0u) << "nothing was fast-forwarded";
    std::string console;
    for (const auto& b : fast.board->console_bytes()) console += static_cast<char>(b.byte);
    EXPECT_NE(console.find("RTC read failed"), std::string::npos) << "the fault cost no pass:\n" << console;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FastForwardUnderFaults,
    ::testing::Values(FaultCase{"debug", "arbitration:at=300ms"}, FaultCase{"release", "arbitration:at=300ms"},
                      FaultCase{"debug", "scl-low:at=310ms,for=30ms"}, FaultCase{"release", "scl-low:at=305ms,for=2ms"},
                      FaultCase{"debug", "stuck-sda:at=320ms"}, FaultCase{"release", "stuck-sda:at=290ms"},
                      FaultCase{"debug", "glitch:at=300ms,condition=start"},
                      FaultCase{"release", "glitch:at=300ms,condition=stop"},
                      FaultCase{"debug", "nack-data@0x68:byte=1,from=300ms,tries=2"},
                      FaultCase{"release", "nack-address@0x68:from=300ms,tries=3"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) {
        std::string name = param.param.build + "_" + param.param.fault;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The engine's hooks dispatched directly or by the library, the rest the
// same: a run with an instruction trace for a while (a hook that is not
// for exact PCs: the library dispatches again), then without, and steps.
class DirectHooks : public ::testing::TestWithParam<std::string> {};

TEST_P(DirectHooks, OnAndOffAgreeWithTracesAndStepsBetween) {
    std::array<std::unique_ptr<Board>, 2> boards;
    std::array<std::vector<std::uint32_t>, 2> traced;
    std::ostringstream diagnostics;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        BoardConfig config;
        config.direct_hooks = i == 0;
        config.diagnostics = &diagnostics;
        boards[i] = std::make_unique<Board>(config);
        boards[i]->load(image_path(GetParam()));
    }
    ASSERT_TRUE(boards[0]->cpu().direct_hooks()) << diagnostics.str();
    ASSERT_FALSE(boards[1]->cpu().direct_hooks());
    EXPECT_EQ(diagnostics.str(), "");
    const auto both = [&](auto&& what) {
        for (auto& b : boards) what(*b);
        expect_same(snapshot(*boards[0]), snapshot(*boards[1]), "");
    };
    both([](Board& b) { b.run_for(milliseconds(300)); });
    for (std::size_t i = 0; i < boards.size(); ++i)
        boards[i]->cpu().set_instruction_trace([&, i](std::uint32_t pc) { traced[i].push_back(pc); });
    both([](Board& b) { b.run_for(milliseconds(20)); });
    for (auto& b : boards) b->cpu().set_instruction_trace({});
    EXPECT_EQ(traced[0], traced[1]);
    EXPECT_GT(traced[0].size(), 1000u);
    for (int i = 0; i < 200; ++i) both([](Board& b) { b.cpu().step(); });
    both([](Board& b) { b.run_for(seconds(1)); });
    const auto& fc = boards[0]->console_bytes();
    const auto& sc = boards[1]->console_bytes();
    ASSERT_EQ(fc.size(), sc.size());
    for (std::size_t i = 0; i < fc.size(); ++i) {
        ASSERT_EQ(fc[i].byte, sc[i].byte) << "console byte " << i;
        ASSERT_EQ(fc[i].time, sc[i].time) << "console byte " << i;
    }
    EXPECT_GT(fc.size(), 100u);
}

TW_INSTANTIATE_BUILDS(DirectHooks);

class FastForwardLong : public ::testing::TestWithParam<std::string> {};

// Twenty board seconds without a stop: the console bytes with their board
// times and the bus trace are the same, and the fast-forward did the most.
TEST_P(FastForwardLong, TwentySecondsPrintAndTalkTheSame) {
    Recorded fast(image_path(GetParam()), true), slow(image_path(GetParam()), false);
    ASSERT_EQ(fast.board->run_for(seconds(20)).reason, StopReason::TimeReached);
    ASSERT_EQ(slow.board->run_for(seconds(20)).reason, StopReason::TimeReached);
    expect_same(snapshot(*fast.board), snapshot(*slow.board), "after 20 s");
    const auto& fc = fast.board->console_bytes();
    const auto& sc = slow.board->console_bytes();
    ASSERT_EQ(fc.size(), sc.size());
    for (std::size_t i = 0; i < fc.size(); ++i) {
        ASSERT_EQ(fc[i].byte, sc[i].byte) << "console byte " << i;
        ASSERT_EQ(fc[i].time, sc[i].time) << "console byte " << i;
    }
    EXPECT_GT(fc.size(), 200u);
    EXPECT_EQ(fast.bus, slow.bus);
    EXPECT_GT(fast.board->cpu().rounds_skipped(), 1'000'000u);
}

TW_INSTANTIATE_BUILDS(FastForwardLong);

// The loops image, one routine at a time on two boards.
class LoopShapes : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        for (const bool on : {true, false}) {
            auto& r = on ? fast_ : slow_;
            r = std::make_unique<Recorded>(image_path(GetParam(), "loops"), on);
            ASSERT_EQ(r->board->run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
            r->board->cpu().set_reg(Reg::SP, kStack);
        }
    }
    // Both boards: `f` applied to each.
    template <typename F>
    void both(F f) {
        f(*fast_->board);
        f(*slow_->board);
    }
    void poke(std::uint32_t address, std::uint32_t value) {
        both([&](Board& b) { b.cpu().write32(address, value); });
    }
    // Calls the routine on both boards; they must agree after it.
    std::uint32_t call(const char* routine, const std::vector<std::uint32_t>& args) {
        const std::uint32_t a = fast_->board->call(routine, args, seconds(5));
        const std::uint32_t b = slow_->board->call(routine, args, seconds(5));
        EXPECT_EQ(a, b) << routine;
        expect_same(snapshot(*fast_->board), snapshot(*slow_->board), routine);
        return a;
    }
    // Enters the routine, returning to the host's trap, without running it.
    void enter(const char* routine, const std::vector<std::uint32_t>& args) {
        both([&](Board& b) {
            for (std::size_t i = 0; i < args.size(); ++i) b.cpu().set_reg(static_cast<Reg>(i), args[i]);
            b.cpu().set_reg(Reg::LR, MemoryMap::kReturnTrap | 1u);
            b.cpu().set_reg(Reg::PC, b.symbol(routine) & ~1u);
        });
    }
    // Runs both for `duration`; they must stop alike and agree.
    RunResult run_for(Cycles duration, const std::string& where) {
        const RunResult a = fast_->board->run_for(duration);
        const RunResult b = slow_->board->run_for(duration);
        EXPECT_EQ(a.reason, b.reason) << where;
        EXPECT_EQ(a.pc, b.pc) << where;
        expect_same(snapshot(*fast_->board), snapshot(*slow_->board), where);
        return a;
    }
    std::uint64_t skipped() const { return fast_->board->cpu().rounds_skipped(); }

    std::unique_ptr<Recorded> fast_, slow_;
};

TEST_P(LoopShapes, CountsInRegistersAndRamEndInTheSameState) {
    // Unsigned down by 3 in a register, to a bound the steps do not hit.
    EXPECT_EQ(call("loops_down_register", {3'000'001, 5}), 4u);
    const std::uint64_t after_register = skipped();
    EXPECT_GT(after_register, 900'000u);

    // Signed up by 5 in RAM from below zero.
    poke(kData, static_cast<std::uint32_t>(-1'000'003));
    EXPECT_EQ(call("loops_up_ram", {kData, 2'000'000}), 600'001u);
    EXPECT_EQ(fast_->board->cpu().read32(kData), 2'000'002u);
    EXPECT_GT(skipped() - after_register, 500'000u);

    // A halfword down by 7, a byte beside it up by one (and wrapping).
    poke(kData, 60'000);
    const std::uint64_t before_halfword = skipped();
    call("loops_down_halfword", {kData, 100});
    EXPECT_GT(skipped(), before_halfword);

    // An inner count inside an outer one.
    const std::uint64_t before_nested = skipped();
    EXPECT_EQ(call("loops_nested", {40, 25'000}), 1'000'000u);
    EXPECT_GT(skipped(), before_nested);
}

TEST_P(LoopShapes, TakenBranchesAndWalkingStoresEndInTheSameState) {
    // A count in RAM that stays in the loop by a branch taken to its body.
    poke(kData, static_cast<std::uint32_t>(-400'000));
    std::uint64_t before = skipped();
    EXPECT_EQ(call("loops_taken_branch", {kData, 300'000}), 699'999u);
    EXPECT_EQ(fast_->board->cpu().read32(kData), 300'000u);
    EXPECT_GT(skipped() - before, 600'000u);

    // Words filled upward, one store a round at the next address.
    before = skipped();
    EXPECT_EQ(call("loops_fill", {kData + 0x100, 700, 5}), kData + 0x100 + 4 * 700);
    EXPECT_EQ(fast_->board->cpu().read32(kData + 0x100 + 4 * 699), 5u + 3 * 699);
    EXPECT_GT(skipped() - before, 600u);
}

TEST_P(LoopShapes, AFillOverCodeThatRanFromRamLeavesTheNewCodeToRun) {
    // movs r0, #1; bx lr in RAM, run once (the engine has it translated),
    // then a fill whose skipped rounds store movs r0, #2; bx lr over it.
    const std::uint32_t code = kData + 0x800;
    poke(code, 0x47702001);
    both([&](Board& b) { EXPECT_EQ(b.cpu().call(code | 1u, {}, milliseconds(1)), 1u); });
    constexpr std::uint32_t k = 200;  // the code's word, well inside the skipped rounds
    const std::uint64_t before = skipped();
    call("loops_fill", {code - 4 * k, 400, 0x47702002u - 3 * k});
    EXPECT_GT(skipped() - before, k);
    both([&](Board& b) {
        EXPECT_EQ(b.cpu().call(code | 1u, {}, milliseconds(1)), 2u) << "the code as the fill left it";
    });
}

TEST_P(LoopShapes, PollsOfStatusRunInOneGoAndDataReadsRoundByRound) {
    // A bounded poll of RAM that times out after exactly its polls.
    poke(kData, 0);
    std::uint64_t before = skipped();
    EXPECT_EQ(call("loops_poll_bounded", {kData, 1, 200'000}), 0u);
    EXPECT_GT(skipped(), before);

    // One of the console's status register for a byte that never comes:
    // TXE and TC stay set, and the first read armed TC's clearing sequence,
    // which the repeats leave armed: a DR write then clears TC on both.
    poke(kRccApb1enr, kUsart2Clock);
    poke(kUsart2 + kCr1, kUe | kTe);
    run_for(milliseconds(2), "the console idle");
    before = skipped();
    EXPECT_EQ(call("loops_poll_bounded", {kUsart2, kRxne, 100'000}), 0u);
    EXPECT_GT(skipped(), before);
    ASSERT_NE(fast_->board->mmio().peek(kUsart2, 4) & kTc, 0u);
    poke(kUsart2 + 4, 'x');
    EXPECT_EQ(fast_->board->mmio().peek(kUsart2, 4) & kTc, 0u);
    expect_same(snapshot(*fast_->board), snapshot(*slow_->board), "after the DR write");

    // Reads of the data register have effects: never left out.
    before = skipped();
    call("loops_read_data", {kUsart2, 5'000});
    EXPECT_EQ(skipped(), before);

    // Watched from the bus, the same poll runs every read; unbounded, the
    // end of the run cuts it.
    fast_->record_accesses();
    slow_->record_accesses();
    enter("loops_poll_unbounded", {kUsart2, kRxne});
    before = skipped();
    run_for(milliseconds(30) + 3, "unbounded poll");
    EXPECT_EQ(skipped(), before);
    EXPECT_EQ(fast_->accesses, slow_->accesses);
    EXPECT_GT(fast_->accesses.size(), 1000u);
}

TEST_P(LoopShapes, ADelayOnTheCycleCounterRunsEveryPoll) {
    // A countdown timed by CYCCNT: the countdown is skipped, the count the same.
    std::uint64_t before = skipped();
    const std::uint32_t counted = call("loops_cycles_measured", {300'000});
    EXPECT_GT(skipped() - before, 100'000u);
    EXPECT_GE(counted, 600'000u);
    // CYCCNT moves with every cycle: a poll of it is never a stable read.
    before = skipped();
    const std::uint32_t waited = call("loops_cycles_wait", {200'000});
    EXPECT_EQ(skipped(), before);
    EXPECT_GE(waited, 200'000u);
    EXPECT_LT(waited, 200'020u);
}

TEST_P(LoopShapes, LoopsOverTheRamBitBandAliasEndInTheSameState) {
    constexpr auto alias = [](std::uint32_t address, unsigned bit) {
        return 0x22000000 + (address - 0x20000000) * 32 + bit * 4;
    };
    // A bounded poll of bit 3 of a RAM word through its alias word.
    poke(kData, ~(1u << 3));
    EXPECT_EQ(call("loops_poll_bounded", {alias(kData, 3), 1, 100'000}), 0u);
    // Alias words filled upward: odd and even values set and clear bits in turn.
    poke(kData + 0x40, 0);
    poke(kData + 0x44, 0xFFFFFFFF);
    EXPECT_EQ(call("loops_fill", {alias(kData + 0x40, 0), 64, 1}), alias(kData + 0x40, 0) + 4 * 64);
    EXPECT_EQ(fast_->board->cpu().read32(kData + 0x40), 0x55555555u);
    EXPECT_EQ(fast_->board->cpu().read32(kData + 0x44), 0x55555555u);
    // Unbounded on a bit nothing sets, cut by the end of runs, then set.
    enter("loops_ram_flag", {alias(kData, 3)});
    for (const Cycles step : {Cycles{12'345}, milliseconds(7) + 3, milliseconds(20)})
        EXPECT_EQ(run_for(step, "polling the alias").reason, StopReason::TimeReached);
    poke(kData, 1u << 3);
    EXPECT_EQ(run_for(milliseconds(1), "bit set").reason, StopReason::Returned);
}

TEST_P(LoopShapes, ALoopCutByTheEndOfTheRunStopsExactly) {
    poke(kData, 0);
    enter("loops_ram_flag", {kData});
    std::mt19937 random(5);
    std::uniform_int_distribution<Cycles> step(1, milliseconds(50));
    for (int stop = 0; stop < 20 && !HasFailure(); ++stop)
        EXPECT_EQ(run_for(step(random), "stop " + std::to_string(stop)).reason, StopReason::TimeReached);
    EXPECT_GT(skipped(), 100'000u);
    // Setting the flag ends it on both.
    poke(kData, 1);
    EXPECT_EQ(run_for(milliseconds(1), "flag set").reason, StopReason::Returned);
}

TEST_P(LoopShapes, ABreakpointOrWatchpointInALoopStopsThere) {
    poke(kData, 0);
    enter("loops_up_ram", {kData, 4'000'000});
    run_for(milliseconds(20), "before the breakpoint");
    const std::uint32_t store = (fast_->board->symbol("loops_up_ram") & ~1u) + 6;  // str r3, [r0]
    both([&](Board& b) { b.cpu().add_breakpoint(store); });
    const RunResult hit = run_for(seconds(5), "at the breakpoint");
    EXPECT_EQ(hit.reason, StopReason::Breakpoint);
    EXPECT_EQ(hit.pc, store);
    both([&](Board& b) { b.cpu().remove_breakpoint(store); });
    run_for(milliseconds(20), "after the breakpoint");

    const Watchpoint watch{kData, 4, WatchKind::Write};
    both([&](Board& b) { b.cpu().add_watchpoint(watch); });
    const RunResult watched = run_for(seconds(5), "at the watchpoint");
    EXPECT_EQ(watched.reason, StopReason::Watched);
    both([&](Board& b) {
        b.cpu().remove_watchpoint(watch);
        b.cpu().release_debug_hook();
    });
    const std::uint64_t before_rest = skipped();
    EXPECT_EQ(run_for(seconds(5), "the rest").reason, StopReason::Returned);
    EXPECT_GT(skipped(), before_rest) << "the fast-forward came back after the debugger left";
}

TW_INSTANTIATE_BUILDS(LoopShapes);

// The loop-shapes image's shapes, each run for ever from its entry: on
// and off agree at random stops and over the run. `skipped` says whether
// the fast-forward leaves out a share of the instructions worth the name;
// where it does not, why.
struct Shape {
    const char* entry;
    bool skipped;
    const char* why_not = "";
    Cycles square = 0;  // a pin driven from outside as a square wave of this period
    Pin pin{'B', 0};    // which
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.entry;
}

class ShapesInLockstep : public ::testing::TestWithParam<Shape> {};

TEST_P(ShapesInLockstep, OnAndOffAgreeAtRandomStops) {
    const Shape& shape = GetParam();
    Recorded fast(image_path("debug", "loop-shapes"), true, shape.square, shape.pin),
        slow(image_path("debug", "loop-shapes"), false, shape.square, shape.pin);
    for (Recorded* r : {&fast, &slow}) {
        Board& b = *r->board;
        ASSERT_EQ(b.run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
        b.cpu().set_reg(Reg::SP, kStack);
        b.cpu().set_reg(Reg::LR, MemoryMap::kReturnTrap | 1u);
        b.cpu().set_reg(Reg::PC, b.symbol(shape.entry) & ~1u);
    }
    // The shape's own set-up first (a table filled, a clock turned on).
    run_in_lockstep(*fast.board, *slow.board, 29, milliseconds(50));
    if (HasFailure()) return;
    const Cpu& cpu = fast.board->cpu();
    const std::uint64_t counted = cpu.instructions(), skipped = cpu.instructions_skipped();
    run_in_lockstep(*fast.board, *slow.board, 23, milliseconds(1500));
    if (HasFailure()) return;
    EXPECT_EQ(fast.diagnostics.str(), slow.diagnostics.str());
    EXPECT_EQ(slow.board->cpu().rounds_skipped(), 0u);
    // Skipped: more than 1 % of the instructions counted left out.
    const double share =
        static_cast<double>(cpu.instructions_skipped() - skipped) / static_cast<double>(cpu.instructions() - counted);
    if (shape.skipped)
        EXPECT_GT(share, 0.01) << "hardly anything was fast-forwarded";
    else
        EXPECT_LT(share, 0.01) << "fast-forwarded, though not yet expected: " << shape.why_not;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapesInLockstep,
    ::testing::Values(Shape{"shape_countdown", true}, Shape{"shape_memset_bytes", true},
                      Shape{"shape_memset_words", true}, Shape{"shape_memset_stm", true},
                      Shape{"shape_counter64", true}, Shape{"shape_ldm_stm", true}, Shape{"shape_leaf_call", true},
                      Shape{"shape_checksum", false, "a sum of data"}, Shape{"shape_strlen", true},
                      Shape{"shape_memcpy_bytes", true}, Shape{"shape_copy_overlap", true},
                      Shape{"shape_move_down", true}, Shape{"shape_strlen_random", true}, Shape{"shape_strcpy", true},
                      Shape{"shape_find_byte", true},
                      Shape{"shape_crc32", false, "a shift of data; given up on after a few refusals"},
                      Shape{"shape_table_sum", false, "a sum of data"}, Shape{"shape_gpio_poll", true},
                      Shape{"shape_pin_edges", true, "", microseconds(700)}, Shape{"shape_pwm_poll", true},
                      Shape{"shape_usart_poll", true}),
    [](const ::testing::TestParamInfo<Shape>& param) { return std::string(param.param.entry); });

}  // namespace
}  // namespace tw::test
