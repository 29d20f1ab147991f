// The run-control API on the real image: breakpoints, steps, halts,
// watchpoints, the full register set and reads that change nothing.
#include <atomic>
#include <bit>
#include <chrono>
#include <thread>

#include "board/run_control.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// Each test starts on a freshly booted board with a RunControl over it. A test that boots again
// must make a new RunControl from board() afterwards, as the watchpoint tests do.
class RunControlTest : public ImageTest {
protected:
    void SetUp() override {
        boot();
        control_ = std::make_unique<RunControl>(board());
    }
    RunControl& control() { return *control_; }
    // A function's symbol has bit 0 set to mark Thumb code, while the PC and breakpoint addresses
    // are even, so the bit is cleared before comparing.
    std::uint32_t fn(const char* name) { return sym(name) & ~1u; }
    std::unique_ptr<RunControl> control_;
};

TEST_P(RunControlTest, BreakpointsStopInTurnAndARunResumesFromOne) {
    // Added in the opposite order to the one the firmware reaches them in, so the stops must
    // follow execution and not the order of the calls.
    control().add_breakpoint(fn("i2c1_scan_bus"));
    control().add_breakpoint(fn("i2c_init"));
    RunResult r = control().run_for(seconds(1));
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.detail;
    EXPECT_EQ(r.pc, fn("i2c_init"));
    const Cycles at_init = control().now();
    // This run starts with the PC on i2c_init's breakpoint. It must get past that address without
    // stopping there again, or it would return at once with the same PC and the same time.
    r = control().run_for(seconds(1));
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r.detail;
    EXPECT_EQ(r.pc, fn("i2c1_scan_bus"));
    EXPECT_GT(control().now(), at_init);

    // Removed, a breakpoint no longer stops the run; the scan prints.
    control().remove_breakpoint(fn("i2c_init"));
    control().remove_breakpoint(fn("i2c1_scan_bus"));
    r = control().run_for(milliseconds(300));
    EXPECT_EQ(r.reason, StopReason::TimeReached) << r.detail;
    EXPECT_NE(board().console_text().find("Found I2C device at address 0x68"), std::string::npos);
}

TEST_P(RunControlTest, AStepRunsOneInstructionAndMovesTimeByItsCost) {
    control().add_breakpoint(fn("main"));
    ASSERT_EQ(control().run_for(milliseconds(100)).reason, StopReason::Breakpoint);
    // main's first instruction pushes registers: SP moves, PC moves on by its size.
    const std::uint32_t sp = control().reg(Reg::SP), pc = control().reg(Reg::PC);
    // Instructions are little-endian halfwords, so the low byte comes first.
    const std::uint16_t first = static_cast<std::uint16_t>(read8(pc) | read8(pc + 1) << 8);
    const std::uint16_t second = static_cast<std::uint16_t>(read8(pc + 2) | read8(pc + 3) << 8);
    // A first halfword from 0xE800 up opens a 32-bit Thumb instruction; a lower one is a whole
    // 16-bit instruction.
    const std::uint32_t size = (first & 0xF800) >= 0xE800 ? 4 : 2;
    // PUSH (16-bit, LR in bit 8) or STMDB sp!: 1 + N cycles, and one more as
    // the target of main's call when it is a 32-bit instruction not on a
    // word boundary (the refill).
    ASSERT_TRUE((first & 0xFE00) == 0xB400 || first == 0xE92D) << std::hex << first;
    // The register list is the low nine bits of PUSH, or the whole second halfword of STMDB. For
    // example push {r4, lr} is 0xB510: two bits are set under the mask 0x1FF, so it costs 1 + 2 =
    // 3 cycles and SP falls by 8.
    const unsigned registers = size == 2 ? std::popcount(first & 0x1FFu) : std::popcount(second);
    const Cycles cost = 1 + registers + (size == 4 && (pc & 2u) ? 1 : 0);
    const Cycles before = control().now();
    const RunResult r = control().step();
    EXPECT_EQ(r.reason, StopReason::Stepped) << r.detail;
    EXPECT_EQ(control().reg(Reg::PC), pc + size);
    EXPECT_LT(control().reg(Reg::SP), sp);
    EXPECT_EQ(control().now(), before + cost);
    EXPECT_EQ(sp - control().reg(Reg::SP), 4 * registers);

    // Steps into the first call: a run of steps reaches uart2_init's entry.
    bool entered = false;
    // The limit of 40 steps turns a call that is never entered into a failed check rather than an
    // endless loop.
    for (int i = 0; i < 40 && !entered; ++i) {
        ASSERT_EQ(control().step().reason, StopReason::Stepped);
        entered = control().reg(Reg::PC) == fn("uart2_init");
    }
    EXPECT_TRUE(entered);
}

TEST_P(RunControlTest, AStepRunsTheBranchToItselfItStandsOn) {
    // The PC is the same before and after this instruction, so a step cannot be judged finished by
    // the PC having moved; it has to end after one execution.
    write_bytes(0x20004000, {0xFE, 0xE7});  // b .
    control().set_reg(Reg::PC, 0x20004000);
    EXPECT_EQ(control().step().reason, StopReason::Stepped);
    EXPECT_EQ(control().reg(Reg::PC), 0x20004000u);
    // The same address now holds other code, and the step must run the new bytes: with the old
    // branch the PC would stay at 0x20004000 instead of moving to 0x20004002.
    write_bytes(0x20004000, {0x00, 0xBF, 0x00, 0xBF});  // nop; nop
    control().add_breakpoint(0x20004000);
    EXPECT_EQ(control().step().reason, StopReason::Stepped);
    EXPECT_EQ(control().reg(Reg::PC), 0x20004002u) << "a breakpoint at the PC does not hold a step";
}

TEST_P(RunControlTest, CoverageMarksOnlyWhatRanOfABlockAStepStopsIn) {
    board().record_coverage();
    // movs r0, #1; movs r1, #2; movs r2, #3; b .
    const std::uint32_t code = 0x20004000;
    // Four instructions in a straight line up to the branch form one block. Two steps stop in its
    // middle, so marking the whole block as run on entry would wrongly cover the instructions at
    // code + 4 and code + 6.
    write_bytes(code, {0x01, 0x20, 0x02, 0x21, 0x03, 0x22, 0xFE, 0xE7});
    control().set_reg(Reg::PC, code);
    ASSERT_EQ(control().step().reason, StopReason::Stepped);
    ASSERT_EQ(control().step().reason, StopReason::Stepped);
    EXPECT_EQ(control().reg(Reg::PC), code + 4);
    const CoverageRecorder& coverage = *board().coverage();
    EXPECT_TRUE(coverage.ran(code));
    EXPECT_TRUE(coverage.ran(code + 2));
    EXPECT_FALSE(coverage.ran(code + 4)) << "the step stopped before it";
    EXPECT_FALSE(coverage.ran(code + 6));
    // The run picks up at the third instruction and then spins on the branch until its millisecond
    // is over, which covers the other half of the block.
    EXPECT_EQ(control().run_for(milliseconds(1)).reason, StopReason::TimeReached);
    EXPECT_TRUE(coverage.ran(code + 4));
    EXPECT_TRUE(coverage.ran(code + 6));
}

TEST_P(RunControlTest, StepsGoIntoAnExceptionHandlerAndBackOut) {
    // SVC's vector points at a handler in RAM (movs r4, #7; bx lr); the
    // thread code is svc #0; nop.
    const std::uint32_t handler = 0x20004100, thread = 0x20004000;
    write_bytes(handler, {0x07, 0x24, 0x70, 0x47});
    // The vector must carry the Thumb bit, so the handler at 0x20004100 is entered through the
    // value 0x20004101.
    const std::uint32_t vector = handler | 1;
    // SVCall is exception 11 and each vector takes four bytes, so its entry is at 0x0800002C. The
    // word goes in low byte first: 01 41 00 20.
    write_bytes(0x08000000 + 11 * 4,
                {static_cast<std::uint8_t>(vector), static_cast<std::uint8_t>(vector >> 8),
                 static_cast<std::uint8_t>(vector >> 16), static_cast<std::uint8_t>(vector >> 24)});
    write_bytes(thread, {0x00, 0xDF, 0x00, 0xBF});
    control().set_reg(Reg::SP, 0x20003000);
    control().set_reg(Reg::PC, thread);
    struct Expect {
        std::uint32_t pc;
        unsigned exception;
    };
    // One row a step: svc lands on the handler's first instruction with exception 11 active, movs
    // stays inside, bx lr returns to the instruction after svc with the exception number back at
    // 0, and nop moves on by 2.
    for (const Expect& e :
         {Expect{handler, 11}, Expect{handler + 2, 11}, Expect{thread + 2, 0}, Expect{thread + 4, 0}}) {
        const RunResult r = control().step();
        EXPECT_EQ(r.reason, StopReason::Stepped) << r.detail;
        EXPECT_EQ(control().reg(Reg::PC), e.pc);
        // The low nine bits of xPSR hold the number of the active exception, 0 in thread mode.
        EXPECT_EQ(control().reg(Reg::XPSR) & 0x1FFu, e.exception);
    }
    EXPECT_EQ(control().reg(Reg::R4), 7u);
    EXPECT_EQ(control().reg(Reg::SP), 0x20003000u) << "the frame is popped";
}

TEST_P(RunControlTest, AStepOfABranchToNowhereEndsAtTheTargetTheNextStepFaults) {
    // As on the core: the branch is done when its step ends; fetching the
    // target is the next instruction's, and its fault the next step's.
    const std::uint32_t thread = 0x20004000, nowhere = 0x60000000;
    write_bytes(thread, {0x08, 0x47});  // bx r1
    // BX takes the Thumb state from bit 0 of the register. With the bit clear the fault would come
    // from the state and not from the fetch that this test is about.
    control().set_reg(Reg::R1, nowhere | 1);
    control().set_reg(Reg::SP, 0x20003000);
    control().set_reg(Reg::PC, thread);
    RunResult r = control().step();
    EXPECT_EQ(r.reason, StopReason::Stepped) << r.detail;
    EXPECT_EQ(control().reg(Reg::PC), nowhere);
    EXPECT_EQ(control().reg(Reg::XPSR) & 0x1FFu, 0u) << "no exception yet";
    r = control().step();
    EXPECT_EQ(r.reason, StopReason::Stepped) << r.detail;
    EXPECT_EQ(control().reg(Reg::XPSR) & 0x1FFu, 3u) << "HardFault";
    // HardFault is exception 3, so its handler's address is the fourth word of the vector table,
    // with the Thumb bit taken off.
    EXPECT_EQ(control().reg(Reg::PC), read32(0x08000000 + 3 * 4) & ~1u);
    // The exception frame holds r0 to r3, r12, lr, the return address and xPSR in that order, so
    // the return address is the seventh word, 6 * 4 = 24 bytes above SP.
    EXPECT_EQ(read32(control().reg(Reg::SP) + 24), nowhere) << "the frame holds the fetch that faulted";
}

TEST_P(RunControlTest, AHaltAskedBeforeARunStopsItAtOnceAndOnlyThatRun) {
    ASSERT_EQ(control().run_for(milliseconds(5)).reason, StopReason::TimeReached);
    const Cycles t = control().now();
    const std::uint32_t pc = control().reg(Reg::PC);
    // No run is active here, so the request has to be kept until the next run, which returns
    // before it executes anything. It stops that one run only; the last check shows the following
    // run going its full 5 ms.
    control().halt();
    const RunResult r = control().run_for(seconds(1));
    EXPECT_EQ(r.reason, StopReason::Halted);
    EXPECT_EQ(control().now(), t) << "board time stands still";
    EXPECT_EQ(control().reg(Reg::PC), pc);
    EXPECT_EQ(control().run_for(milliseconds(5)).reason, StopReason::TimeReached) << "the request was consumed";
}

TEST_P(RunControlTest, AHaltFromAnotherThreadStopsALongRun) {
    std::atomic<bool> started{false};
    std::thread halter([&] {
        while (!started.load()) std::this_thread::yield();
        // The wait lets the run get under way before the halt. Should the halt still come first,
        // the run would stop at once, as in the test above, so the two threads cannot leave each
        // other waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        control().halt();
    });
    started = true;
    // A thousand seconds of board time take far longer than the 50 ms wait.
    const RunResult r = control().run_for(seconds(1000));
    // Joined before the checks: a std::thread destroyed while still joinable ends the whole
    // program.
    halter.join();
    EXPECT_EQ(r.reason, StopReason::Halted) << r.detail;
    EXPECT_LT(control().now(), seconds(1000));
    const Cycles t = control().now();
    // Real time passes here without a call to run, so board time must not move.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(control().now(), t) << "board time stands still while halted";
}

TEST_P(RunControlTest, WatchpointsStopRightAfterTheWatchedAccess) {
    struct Case {
        const char* what;
        const char* symbol;  // watched address, or 0 for the literal one
        std::uint32_t address, length;
        WatchKind kind;
        const char* stops_in;  // the function the core is in when it stops
    };
    // The kind matters for the clock buffer: a Read watch passes over the stores that fill it and
    // stops where main uses the bytes.
    const Case cases[] = {
        {"heap break, written", "__sbrk_heap_end", 0, 4, WatchKind::Write, "_sbrk"},
        {"clock buffer, read", "rtc_data", 0, 3, WatchKind::Read, "main"},
        {"I2C1 DR, written", nullptr, 0x40005410, 4, WatchKind::Write, "i2c1_scan_bus"},
        {"USART2 DR, any access", nullptr, 0x40004404, 4, WatchKind::Access, "uart2_write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case boots afresh up to main, so the accesses an earlier case ran through cannot
        // affect where this one stops.
        boot_to_main();
        control_ = std::make_unique<RunControl>(board());
        const std::uint32_t address = c.symbol ? sym(c.symbol) : c.address;
        const Watchpoint w{address, c.length, c.kind};
        control().add_watchpoint(w);
        const RunResult r = control().run_for(seconds(2));
        ASSERT_EQ(r.reason, StopReason::Watched) << r.detail;
        ASSERT_TRUE(r.watch.has_value());
        EXPECT_EQ(r.watch->address, address);
        EXPECT_GE(r.watch_address, address);
        // The stop may name any byte of the range, not just its first: for the three bytes of
        // rtc_data, offsets 0 to 2 pass and 3 does not.
        EXPECT_LT(r.watch_address, address + c.length);
        EXPECT_EQ(r.pc, control().reg(Reg::PC));
        EXPECT_NE(board().image().describe(r.pc).find(c.stops_in), std::string::npos) << board().image().describe(r.pc);
        control().remove_watchpoint(w);
    }
}

TEST_P(RunControlTest, AnAccessThatBeginsBelowAWatchedRangeAndReachesIntoItStops) {
    struct Case {
        const char* what;
        std::uint8_t opcode;  // ldr/str r0, [r1], then b .
        WatchKind kind;
    };
    // The opcode is the high byte of the halfword: 0x6008 is str r0, [r1] and 0x6808 is ldr r0,
    // [r1].
    const Case cases[] = {{"word store", 0x60, WatchKind::Write}, {"word load", 0x68, WatchKind::Read}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot_to_main();
        control_ = std::make_unique<RunControl>(board());
        const std::uint32_t code = 0x20004000, word = 0x20003000;
        write_bytes(code, {0x08, c.opcode, 0xFE, 0xE7});
        board().cpu().set_reg(Reg::R1, word);
        board().cpu().set_reg(Reg::PC, code);
        // The access covers 0x20003000 to 0x20003003 and the watch begins at 0x20003002. Comparing
        // just the start of the access with the range would miss it; the two have to be tested for
        // overlap.
        const Watchpoint w{word + 2, 2, c.kind};  // the word's upper half
        control().add_watchpoint(w);
        const RunResult r = control().run_for(milliseconds(1));
        ASSERT_EQ(r.reason, StopReason::Watched) << r.detail;
        // The address reported is the first watched byte touched, not the one where the access
        // began.
        EXPECT_EQ(r.watch_address, word + 2);
        EXPECT_EQ(r.pc, code + 2);
        control().remove_watchpoint(w);
    }
}

TEST_P(RunControlTest, AWatchSetAfterTheLoopRanAlreadyStopsAtItsNextAccess) {
    // A step first, then a second of the main loop: its code is translated
    // before any watchpoint exists.
    ASSERT_EQ(control().step().reason, StopReason::Stepped);
    ASSERT_EQ(control().run_for(seconds(1)).reason, StopReason::TimeReached);
    for (const Watchpoint& w :
         {Watchpoint{sym("rtc_data"), 1, WatchKind::Read}, Watchpoint{sym("rtc_data") + 2, 1, WatchKind::Write}}) {
        // Code translated without any watch must still notice this one, so adding a watchpoint has
        // to affect blocks that already exist, and removing it has to undo that.
        control().add_watchpoint(w);
        const RunResult r = control().run_for(seconds(1));
        EXPECT_EQ(r.reason, StopReason::Watched) << r.detail;
        control().remove_watchpoint(w);
        EXPECT_EQ(control().run_for(milliseconds(1)).reason, StopReason::TimeReached) << "removed, it stops nothing";
    }
}

TEST_P(RunControlTest, AWriteWatchStopsWithTheNewValueInPlace) {
    boot_to_main();
    control_ = std::make_unique<RunControl>(board());
    const std::uint32_t heap_end = sym("__sbrk_heap_end");
    EXPECT_EQ(read32(heap_end), 0u);
    control().add_watchpoint({heap_end, 4, WatchKind::Write});
    // Each stop shows the value just stored; the first printf's calls of
    // _sbrk set the break to the end of .bss, then ask for 436 bytes.
    std::vector<std::uint32_t> values;
    // Stops that store the same value again are counted once. The loop ends at two different
    // values, and after six stops at the latest, so a break that never moves fails the comparison
    // below.
    for (int i = 0; i < 6 && values.size() < 2; ++i) {
        const RunResult r = control().run_for(seconds(1));
        ASSERT_EQ(r.reason, StopReason::Watched) << r.detail;
        // The value reported and the one in memory agree, which shows that the store is complete
        // when the run stops.
        EXPECT_EQ(r.watch_value, read32(heap_end));
        if (values.empty() || values.back() != r.watch_value) values.push_back(r.watch_value);
    }
    EXPECT_EQ(values, (std::vector<std::uint32_t>{sym("_end"), sym("_end") + 436}));
}

TEST_P(RunControlTest, APeripheralWatchSeesTheStoreOfTheClockChipsAddress) {
    // The scan writes each address byte to DR; 0x68 << 1 is the one the
    // clock chip answers.
    control().add_watchpoint({0x40005410, 4, WatchKind::Write});
    unsigned stores = 0;
    // The count goes up only after a store that is not 0xD0. Addresses 0 to 0x67 give 104 such
    // stores, so the loop breaks at the next one with stores still at 104, which is 0x68.
    for (; stores < 200; ++stores) {
        const RunResult r = control().run_for(seconds(1));
        ASSERT_EQ(r.reason, StopReason::Watched) << r.detail;
        ASSERT_EQ(control().peek(0x40005410, 1)[0], r.watch_value) << "the store is done when the run stops";
        if (r.watch_value == 0xD0) break;
    }
    EXPECT_EQ(stores, 0x68u) << "the 105th store to DR is the clock chip's address byte";
}

TEST_P(RunControlTest, PointsThatAreNotHitOrWereRemovedLeaveTheRunAsIfNeverSet) {
    // Runs the same image with or without points and returns what must not differ: console bytes
    // with their times, the instruction count, the PC and the board time. The results are copied
    // out, because the next call boots again before they are compared.
    auto run = [&](bool with_points) {
        SCOPED_TRACE(with_points);
        boot();
        RunControl c(board());
        if (with_points) {
            // Set and removed again: a breakpoint on the hot path, watches on
            // RAM and a register the firmware uses.
            c.add_breakpoint(fn("printf"));
            c.add_watchpoint({sym("rtc_data"), 3, WatchKind::Access});
            c.add_watchpoint({0x40005414, 4, WatchKind::Read});
            c.clear_points();
            // Set for the whole run, never hit: a function called only at
            // second 5, RAM nothing uses, USART1's data register.
            c.add_breakpoint(fn("decimal_to_bcd"));
            c.add_watchpoint({0x20003000, 16, WatchKind::Access});
            c.add_watchpoint({0x40013804, 4, WatchKind::Access});
        }
        const Cycles end = seconds(3);
        // The length is counted from the board's present time, so both runs aim at the same end, 3
        // s on the board's clock.
        EXPECT_EQ(c.run_for(end - c.now()).reason, StopReason::TimeReached);
        std::vector<std::pair<std::uint8_t, Cycles>> console;
        for (const auto& b : board().console_bytes()) console.emplace_back(b.byte, b.time);
        return std::make_tuple(console, board().cpu().instructions(), c.reg(Reg::PC), c.now());
    };
    const auto plain = run(false);
    const auto watched = run(true);
    // Two empty consoles would also be equal, so this makes sure there was output to compare.
    EXPECT_FALSE(std::get<0>(plain).empty());
    EXPECT_EQ(std::get<0>(watched), std::get<0>(plain)) << "console bytes and their times";
    EXPECT_EQ(std::get<1>(watched), std::get<1>(plain)) << "instructions";
    EXPECT_EQ(std::get<2>(watched), std::get<2>(plain));
    EXPECT_EQ(std::get<3>(watched), std::get<3>(plain));
}

TEST_P(RunControlTest, TheFullRegisterSetReadsAndWrites) {
    control().add_breakpoint(fn("main"));
    ASSERT_EQ(control().run_for(milliseconds(100)).reason, StopReason::Breakpoint);
    EXPECT_EQ(control().reg(Reg::MSP), control().reg(Reg::SP)) << "thread mode runs on the main stack";
    EXPECT_EQ(control().reg(Reg::CONTROL), 0u);
    struct Case {
        Reg reg;
        std::uint32_t value;
    };
    // The masks are set and then cleared again, which checks both values. PSP keeps 0x20003000 for
    // the stack switch below.
    for (const Case& c : {Case{Reg::PRIMASK, 1}, Case{Reg::FAULTMASK, 1}, Case{Reg::BASEPRI, 0x80},
                          Case{Reg::PSP, 0x20003000}, Case{Reg::PRIMASK, 0}, Case{Reg::FAULTMASK, 0}}) {
        control().set_reg(c.reg, c.value);
        EXPECT_EQ(control().reg(c.reg), c.value) << static_cast<int>(c.reg);
    }
    // SPSEL switches the stack in use to the process stack.
    const std::uint32_t msp = control().reg(Reg::MSP);
    // Bit 1 of CONTROL is SPSEL. SP then reads as PSP while MSP keeps its own value, and clearing
    // the bit brings the main stack back unchanged.
    control().set_reg(Reg::CONTROL, 2);
    EXPECT_EQ(control().reg(Reg::SP), 0x20003000u);
    EXPECT_EQ(control().reg(Reg::MSP), msp);
    control().set_reg(Reg::CONTROL, 0);
    EXPECT_EQ(control().reg(Reg::SP), msp);
}

TEST_P(RunControlTest, APeekOfPeripheralsChangesNothingAndReachesNoObserver) {
    // By the time the scan is entered i2c_init has run, so I2C1 is enabled and the peek has a bit
    // set to show.
    control().add_breakpoint(fn("i2c1_scan_bus"));
    ASSERT_EQ(control().run_for(seconds(1)).reason, StopReason::Breakpoint);
    int accesses = 0;
    board().mmio().add_observer([&](const RegisterAccess&) { ++accesses; });
    // 0x24 bytes are the nine registers from CR1 to TRISE. Among them are SR1, SR2 and DR, whose
    // reading by the core can clear flags, so a peek made as an ordinary read could change what
    // the firmware sees next.
    const auto first = control().peek(0x40005400, 0x24);
    const auto again = control().peek(0x40005400, 0x24);
    EXPECT_EQ(accesses, 0);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first[0] & 1u, 1u) << "CR1 shows PE";
    // A read as the core makes it does reach the observers.
    (void)board().cpu().read_memory(0x40005414, 4);
    // Four bytes are read and four accesses counted. This also proves that the observer was
    // working, so the zero above means something.
    EXPECT_EQ(accesses, 4);
    EXPECT_THROW(control().peek(0x60000000, 4), SimError);
}

TEST_P(RunControlTest, WithStopOnFaultARunStopsAtTheHardFaultEntry) {
    control().set_stop_on_fault(true);
    write_bytes(0x20004000, {0x08, 0x68});  // ldr r0, [r1]
    control().set_reg(Reg::R1, 0x60000000);
    control().set_reg(Reg::PC, 0x20004000);
    // The load at 0x20004000 faults, and the run stops on the handler's first instruction. The
    // stacked return address is the load itself, not the instruction after it.
    const RunResult r = control().run_for(milliseconds(1));
    ASSERT_EQ(r.reason, StopReason::Fault) << r.detail;
    EXPECT_EQ(r.exception, 3u);
    EXPECT_EQ(r.pc, fn("Default_Handler"));
    EXPECT_NE(r.detail.find("0x60000000"), std::string::npos) << r.detail;
    EXPECT_EQ(read32(control().reg(Reg::SP) + 24), 0x20004000u) << "stacked return address";
    // Going on from the stop, the same fault does not stop the run a second time: the core enters
    // the handler's endless loop and is reported as parked.
    EXPECT_EQ(control().run_for(milliseconds(1)).reason, StopReason::Parked);
}

// The tests above have to hold on each build instantiated here, which is why they take addresses
// from symbols and decode main's first instruction instead of assuming its form.
TW_INSTANTIATE_BUILDS(RunControlTest);

}  // namespace
}  // namespace tw::test
