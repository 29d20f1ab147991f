// Thread mode on the process stack: two tasks switched round-robin by
// SysTick and PendSV (r4-r11 saved on each task's stack, PSP switched), an
// SVC from a task (firmware/test/tasks.cpp); a frame pushed on PSP at either
// alignment, with and without CCR.STKALIGN, and every EXC_RETURN value
// bringing CONTROL.SPSEL back with it.
#include "image_fixture.h"

namespace tw::test {
namespace {

class Tasks : public ImageTest {
protected:
    std::uint32_t word(const char* name, unsigned index = 0) { return board().cpu().read32(sym(name) + 4 * index); }
};

TEST_P(Tasks, TwoTasksOnPspShareTheCoreAndCallSvc) {
    boot({}, "tasks");
    // SysTick starts a few instructions before task 0 does: its 2500th tick
    // and that switch come within the 2.5 ms (and a little) from there.
    ASSERT_EQ(board().run_until("task0", milliseconds(100)).reason, StopReason::Breakpoint);
    board().run_for(milliseconds(2500) + 200);
    EXPECT_EQ(word("ticks"), 2500u);
    EXPECT_EQ(word("switches"), 2500u);  // a switch each tick
    EXPECT_GT(word("task_count", 0), 1000u);
    EXPECT_GT(word("task_count", 1), 1000u);
    EXPECT_EQ(word("svc_calls"), 2u);
    EXPECT_EQ(word("svc_r0"), 2u);
    EXPECT_EQ(word("svc_exc_return"), 0xFFFFFFFDu);  // from Thread mode on PSP
    EXPECT_EQ(word("svc_control"), 0u);              // Handler mode: SPSEL clear
    EXPECT_EQ(word("svc_from_psp"), 1u);
    EXPECT_EQ(board().console().text(), "second 1 1000\nsecond 2 2000\n");
}

TEST_P(Tasks, AFrameOnPspIsAlignedAsCcrSaysAndTheReturnBringsPspBack) {
    constexpr std::uint32_t kCcr = 0xE000ED14, kIser = 0xE000E100, kIspr = 0xE000E200;
    struct Case {
        std::uint32_t psp;
        bool stkalign;
        std::uint32_t frame_at;
        bool padded;  // the stacked xPSR's bit 9
    };
    const Case cases[] = {{0x20002000, true, 0x20001FE0, false},
                          {0x20002004, true, 0x20001FE0, true},
                          {0x20002004, false, 0x20001FE4, false},
                          {0x20002000, false, 0x20001FE0, false}};
    for (const Case& c : cases) {
        boot({}, "interrupts");
        ASSERT_EQ(board().run_until("main", milliseconds(100)).reason, StopReason::Breakpoint);
        Cpu& cpu = board().cpu();
        board().run_for(100);  // into main's wait
        cpu.write32(kCcr, c.stkalign ? 1u << 9 : 0);
        const std::uint32_t msp = cpu.reg(Reg::MSP);
        cpu.set_reg(Reg::PSP, c.psp);
        cpu.set_reg(Reg::CONTROL, 2);  // Thread mode on PSP
        ASSERT_EQ(cpu.reg(Reg::SP), c.psp);
        const std::uint32_t pc = cpu.reg(Reg::PC);
        cpu.write32(kIser, 1);
        cpu.write32(kIspr, 1);
        ASSERT_EQ(board().run_core(board().time().now() + 1000, sym("WWDG_IRQHandler") & ~1u).reason,
                  StopReason::Breakpoint);
        EXPECT_EQ(cpu.reg(Reg::LR), 0xFFFFFFFDu) << c.psp;
        EXPECT_EQ(cpu.reg(Reg::CONTROL), 0u) << c.psp;  // SPSEL clear in Handler mode
        EXPECT_EQ(cpu.reg(Reg::SP), msp) << c.psp;
        EXPECT_EQ(cpu.reg(Reg::PSP), c.frame_at) << c.psp;
        EXPECT_EQ(cpu.read32(c.frame_at + 24), pc) << c.psp;
        EXPECT_EQ((cpu.read32(c.frame_at + 28) >> 9) & 1, c.padded ? 1u : 0u) << c.psp;
        board().run_for(1000);
        EXPECT_EQ(cpu.reg(Reg::XPSR) & 0x1FF, 0u) << c.psp;
        EXPECT_EQ(cpu.reg(Reg::CONTROL), 2u) << c.psp;
        EXPECT_EQ(cpu.reg(Reg::PSP), c.psp) << c.psp;
        EXPECT_EQ(cpu.reg(Reg::SP), c.psp) << c.psp;
        EXPECT_EQ(cpu.reg(Reg::MSP), msp) << c.psp;
    }
}

}  // namespace

TW_INSTANTIATE_BUILDS(Tasks);

}  // namespace tw::test
