// Interrupts taken as the ARMv7-M Architecture Reference Manual gives them:
// the order of pending ones by group priority, sub-priority and number
// (with PRIGROUP), preemption and nesting, PRIMASK/BASEPRI/FAULTMASK
// masking, the boundary an interrupt is taken at, tail-chaining and late
// arrival in board cycles. The host sets priorities and enables through the
// NVIC and calls the image's routines (firmware/test/interrupts.s).
#include "core/cycle_model.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kIser = 0xE000E100, kIspr = 0xE000E200, kIpr = 0xE000E400, kAircr = 0xE000ED0C,
                        kIcsr = 0xE000ED04, kShpr3 = 0xE000ED20;
constexpr std::uint32_t kVectKey = 0x05FAu << 16;
// Lines 0-3 (WWDG, PVD, TAMPER, RTC) as exceptions 16-19.
constexpr std::uint32_t kWwdg = 16, kPvd = 17, kTamper = 18, kRtc = 19;
constexpr std::uint32_t kEnd = 0x100;  // a handler's exit in the log

class Interrupts : public ImageTest {
protected:
    void SetUp() override {
        boot({}, "interrupts");
        ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
    }
    std::uint32_t read(std::uint32_t address) { return board().cpu().read32(address); }
    void write(std::uint32_t address, std::uint32_t value) { board().cpu().write32(address, value); }
    // Lines 0-3 enabled at these priorities (a byte each).
    void lines(std::uint32_t priorities, unsigned prigroup = 0) {
        write(kAircr, kVectKey | prigroup << 8);
        write(kIpr, priorities);
        write(kIser, 0xF);
    }
    std::vector<std::uint32_t> log() {
        std::vector<std::uint32_t> out;
        const std::uint32_t n = read(sym("irq_log_count"));
        for (std::uint32_t i = 0; i < n && i < 32; ++i) out.push_back(read(sym("irq_log") + 4 * i));
        return out;
    }
    void clear_log() { write(sym("irq_log_count"), 0); }
};

TEST_P(Interrupts, PendingOnesAreTakenByGroupThenSubPriorityThenNumber) {
    struct Case {
        const char* what;
        std::uint32_t priorities;  // lines 3..0, a byte each
        unsigned prigroup;
        std::vector<std::uint32_t> order;
    };
    const Case cases[] = {
        {"all equal: by number", 0x00000000, 0, {kWwdg, kPvd, kTamper, kRtc}},
        {"by priority", 0x10304020, 0, {kRtc, kWwdg, kTamper, kPvd}},
        {"equal group, sub-priority decides", 0x00602030, 5, {kRtc, kPvd, kWwdg, kTamper}},
        {"equal priorities in another group, number decides", 0x40404080, 3, {kPvd, kTamper, kRtc, kWwdg}},
    };
    for (const Case& c : cases) {
        SetUp();
        lines(c.priorities, c.prigroup);
        call("pend_lines", {0xF});
        // Each runs to its end before the next is entered (tail-chained).
        std::vector<std::uint32_t> expected;
        for (std::uint32_t n : c.order) expected.insert(expected.end(), {n, n | kEnd});
        EXPECT_EQ(log(), expected) << c.what;
        EXPECT_EQ(read(kIcsr) & 0x3FF000u, 0u) << c.what;  // nothing left pending
    }
}

TEST_P(Interrupts, AHandlerIsPreemptedOnlyByAMoreUrgentGroup) {
    struct Case {
        const char* what;
        std::uint32_t priorities;
        unsigned prigroup;
        bool nests;
    };
    const Case cases[] = {
        {"more urgent: preempts", 0x00002040, 0, true},
        {"less urgent: waits for the end", 0x00004020, 0, false},
        {"more urgent sub-priority in the same group: waits", 0x00002040, 6, false},
        {"same priority: waits", 0x00004040, 0, false},
        {"more urgent group with PRIGROUP 5", 0x00003080, 5, true},
    };
    for (const Case& c : cases) {
        SetUp();
        lines(c.priorities, c.prigroup);
        write(sym("nest_pend"), 1 + 1);  // WWDG's handler pends PVD (line 1)
        call("pend_lines", {0x1});
        const std::vector<std::uint32_t> nested = {kWwdg, kPvd, kPvd | kEnd, kWwdg | kEnd};
        const std::vector<std::uint32_t> chained = {kWwdg, kWwdg | kEnd, kPvd, kPvd | kEnd};
        EXPECT_EQ(log(), c.nests ? nested : chained) << c.what;
    }
}

TEST_P(Interrupts, MasksHoldOffWhatTheyMaskUntilCleared) {
    struct Case {
        const char* what;
        std::uint32_t primask, basepri, line_priority;
        bool taken_at_once;
    };
    const Case cases[] = {
        {"no mask", 0, 0, 0x80, true},
        {"PRIMASK", 1, 0, 0x00, false},
        {"BASEPRI above the line's priority", 0, 0x80, 0x40, true},
        {"BASEPRI at the line's priority", 0, 0x40, 0x40, false},
        {"BASEPRI below it", 0, 0x20, 0x40, false},
        {"BASEPRI's unimplemented bits ignored", 0, 0x4F, 0x40, false},
    };
    for (const Case& c : cases) {
        SetUp();
        lines(c.line_priority << 16);  // TAMPER's
        EXPECT_EQ(call("masked_pend", {c.primask, c.basepri, 2}), c.taken_at_once ? 2u : 0u) << c.what;
        // Cleared, the masks let it in.
        EXPECT_EQ(log(), (std::vector<std::uint32_t>{kTamper, kTamper | kEnd})) << c.what;
    }
    // FAULTMASK (set from outside here: the routines leave it alone) holds off everything but NMI.
    SetUp();
    lines(0);
    board().cpu().set_reg(Reg::FAULTMASK, 1);
    call("pend_lines", {0x1});
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(read(kIcsr) >> 12 & 0x3FF, kWwdg);  // VECTPENDING
    board().cpu().set_reg(Reg::FAULTMASK, 0);
    board().run_for(100);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{kWwdg, kWwdg | kEnd}));
}

TEST_P(Interrupts, BasepriMaxOnlyRaisesThePriorityMasked) {
    struct Case {
        std::uint32_t basepri, written, reads;
    };
    const Case cases[] = {{0x00, 0x40, 0x40}, {0x40, 0x20, 0x20}, {0x20, 0x40, 0x20}, {0x40, 0x00, 0x40}};
    for (const Case& c : cases)
        EXPECT_EQ(call("basepri_max", {c.basepri, c.written}), c.reads) << c.basepri << " " << c.written;
}

TEST_P(Interrupts, APendedLineIsTakenAtTheBoundaryAfterTheStoreThatPendedIt) {
    lines(0);
    // Twice: the first time the code has just come to be followed.
    for (int round = 0; round < 2; ++round) {
        write(sym("marker_seen"), 0xFFFFFFFF);
        call("pend_then_mark", {2});
        EXPECT_EQ(read(sym("marker_seen")), 0u) << round;
        EXPECT_EQ(read(sym("marker")), 1u) << round;
    }
}

// Board time at a handler's first instruction, and at the instruction a
// return goes back to, by breakpoints; the pends are host writes at exact
// board times, while the core waits in main's branch to itself. WWDG runs
// at priority 0x80, PVD (more urgent) at 0x40.
class InterruptTiming : public Interrupts {
protected:
    void SetUp() override {
        Interrupts::SetUp();
        lines(0x00004080);
        t0_ = board().time().now() + 100;
    }
    void pend_at(Cycles when, std::uint32_t mask) {
        board().time().at(when, [this, mask] { write(kIspr, mask); });
    }
    // Runs to `symbol` (an address in the image); the board time there.
    Cycles time_at(std::uint32_t pc) {
        const RunResult r = board().run_core(board().time().now() + milliseconds(1), pc & ~1u);
        EXPECT_EQ(r.reason, StopReason::Breakpoint);
        return board().time().now();
    }
    // The cycles of the 16-bit instruction at `pc` as the cycle model charges it.
    Cycles cost(std::uint32_t pc) {
        const std::vector<std::uint8_t> code = board().cpu().read_memory(pc, 2);
        return cycles::analyse(pc, code.data(), 2).cycles;
    }
    // The handler's last instruction (its pop {r4, pc}, the return).
    std::uint32_t last_of(const char* handler) {
        const std::uint32_t start = sym(handler) & ~1u;
        for (std::uint32_t pc = start;; pc += 2)
            if ((read(pc) & 0xFFFF) == 0xBD10) return pc;
    }
    Cycles t0_ = 0;
};

TEST_P(InterruptTiming, EntryAtTheBoundaryAfterThePendThenTailChainOrReturn) {
    pend_at(t0_, 0x3);  // both at once: PVD first, WWDG tail-chained
    const Cycles pvd = time_at(sym("PVD_IRQHandler"));
    // The wait loop's boundaries come every 3 cycles: the entry starts at
    // the first at or after the pend and takes 12.
    EXPECT_GE(pvd - 12, t0_);
    EXPECT_LT(pvd - 12, t0_ + 3);
    const std::uint32_t ret = last_of("PVD_IRQHandler");
    const Cycles at_return = time_at(ret);
    EXPECT_EQ(time_at(sym("WWDG_IRQHandler")) - at_return, cost(ret) + 6) << "tail-chain";
    // Nothing left: unstacked back to the waiting loop.
    const std::uint32_t wwdg_ret = last_of("WWDG_IRQHandler");
    const Cycles at_last_return = time_at(wwdg_ret);
    board().run_core(at_last_return + cost(wwdg_ret) + 10, std::nullopt);
    EXPECT_EQ(board().cpu().reg(Reg::XPSR) & 0x1FF, 0u);
    EXPECT_EQ(board().time().now(), at_last_return + cost(wwdg_ret) + 10);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{kPvd, kPvd | kEnd, kWwdg, kWwdg | kEnd}));
}

TEST_P(InterruptTiming, AMoreUrgentOneArrivingDuringTheEntryTakesItsPlace) {
    // The entry for WWDG alone: where it starts.
    pend_at(t0_, 0x1);
    const Cycles entry = time_at(sym("WWDG_IRQHandler")) - 12;
    struct Case {
        Cycles after;  // PVD pended this long after the entry began
        bool late;     // before the first handler's first instruction: late arrival
    };
    const Case cases[] = {{0, true},  {1, true},  {5, true},   {6, true},  {9, true},
                          {11, true}, {12, true}, {13, false}, {20, false}};
    for (const Case& c : cases) {
        SetUp();
        pend_at(t0_, 0x1);
        const Cycles arrival = entry + c.after;
        pend_at(arrival, 0x2);
        const Cycles pvd = time_at(sym("PVD_IRQHandler"));
        if (c.late) {
            // Its vector fetched instead; the one frame serves it, returning to Thread mode.
            EXPECT_EQ(pvd, std::max(entry + 12, arrival + 6)) << c.after;
            EXPECT_EQ(board().cpu().reg(Reg::LR), 0xFFFFFFF9u) << c.after;
            board().run_for(1000);
            EXPECT_EQ(log(), (std::vector<std::uint32_t>{kPvd, kPvd | kEnd, kWwdg, kWwdg | kEnd})) << c.after;
        } else {
            // WWDG's handler had begun: PVD preempts it at a boundary, on a
            // frame of its own, returning to Handler mode.
            EXPECT_GE(pvd - 12, arrival) << c.after;
            EXPECT_LT(pvd - 12, arrival + 4) << c.after;
            EXPECT_EQ(board().cpu().reg(Reg::LR), 0xFFFFFFF1u) << c.after;
            board().run_for(1000);
            EXPECT_EQ(log().back(), kWwdg | kEnd) << c.after;
        }
    }
}

// One more urgent that arrives during a return's unstacking (the 10 cycles
// after the branch to EXC_RETURN) abandons it, as the Cortex-M3 TRM gives it:
// its handler starts as a late arrival's does, a vector fetch after it
// arrived and no sooner than the unstacking would have ended, on the frame
// still there (r0-r3 as the returning handler left them, LR the EXC_RETURN);
// its own return unstacks that frame. Arriving later, it finds the core back
// in Thread mode and is entered afresh, the frame pushed again.
TEST_P(InterruptTiming, AMoreUrgentOneArrivingDuringTheUnstackingAbandonsIt) {
    constexpr std::uint32_t kThreadR0 = 0x5EED0000;
    pend_at(t0_, 0x1);
    const std::uint32_t ret = last_of("WWDG_IRQHandler");
    const Cycles unstacking = time_at(ret) + cost(ret);  // WWDG's return alone begins here
    struct Case {
        Cycles after;  // PVD pended this long after the unstacking began
        bool abandoned;
    };
    const Case cases[] = {{1, true}, {4, true}, {5, true}, {9, true}, {11, false}, {15, false}};
    for (const Case& c : cases) {
        SetUp();
        board().cpu().set_reg(Reg::R0, kThreadR0);
        pend_at(t0_, 0x1);
        const Cycles arrival = unstacking + c.after;
        pend_at(arrival, 0x2);
        const Cycles pvd = time_at(sym("PVD_IRQHandler"));
        EXPECT_EQ(board().cpu().reg(Reg::LR), 0xFFFFFFF9u) << c.after;
        if (c.abandoned) {
            EXPECT_EQ(pvd, std::max(unstacking + 10, arrival + 6)) << c.after;
            EXPECT_EQ(board().cpu().reg(Reg::R0), kWwdg | kEnd) << c.after << ": r0 was unstacked";
        } else {
            // The waiting loop's boundaries come every 3 cycles.
            EXPECT_GE(pvd - 12, arrival) << c.after;
            EXPECT_LT(pvd - 12, arrival + 3) << c.after;
            EXPECT_EQ(board().cpu().reg(Reg::R0), kThreadR0) << c.after;
        }
        board().run_for(1000);
        EXPECT_EQ(log(), (std::vector<std::uint32_t>{kWwdg, kWwdg | kEnd, kPvd, kPvd | kEnd})) << c.after;
        EXPECT_EQ(board().cpu().reg(Reg::XPSR) & 0x1FF, 0u) << c.after;
        EXPECT_EQ(board().cpu().reg(Reg::R0), kThreadR0) << c.after << ": the frame's r0 back in Thread mode";
    }
}

}  // namespace

TW_INSTANTIATE_BUILDS(Interrupts);
TW_INSTANTIATE_BUILDS(InterruptTiming);

}  // namespace tw::test
