// The blocks' interrupt lines into the NVIC: each at its number from the
// chip's vector table, pending at the very cycle its flag and enable meet,
// and latched as the NVIC latches a level line (ICPR cannot clear a line
// still high, the return from its handler pends it again). The core
// stands at its reset vector: registers are written from outside, and
// time moves by the scheduler alone.
#include "core/interrupt_line.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

constexpr std::uint32_t kIser = 0xE000E100, kIspr = 0xE000E200, kIcpr = 0xE000E280;
constexpr std::uint32_t kRcc = 0x40021000, kApb2enr = kRcc + 0x18, kApb1enr = kRcc + 0x1C;
constexpr std::uint32_t kTim2 = 0x40000000, kTim3 = 0x40000400, kTim4 = 0x40000800;
constexpr std::uint32_t kUsart1 = 0x40013800, kUsart2 = 0x40004400, kUsart3 = 0x40004800;
constexpr std::uint32_t kI2c1 = 0x40005400, kI2c2 = 0x40005800;

class InterruptLines : public ImageTest {
protected:
    void SetUp() override {
        boot({}, "system-control");
        // Every block clocked: USART1 on APB2, the rest on APB1.
        write(kApb2enr, 1u << 14);
        write(kApb1enr, (1u << 0) | (1u << 1) | (1u << 2) | (1u << 17) | (1u << 18) | (1u << 21) | (1u << 22));
    }
    void at(Cycles t) { board().time().advance_to(t); }
    Cycles now() { return board().time().now(); }
    std::uint32_t read(std::uint32_t address) { return board().cpu().read32(address); }
    void write(std::uint32_t address, std::uint32_t value) { board().cpu().write32(address, value); }
    bool pending(unsigned line) { return (read(kIspr + 4 * (line / 32)) >> (line % 32)) & 1u; }
    void clear_pending(unsigned line) { write(kIcpr + 4 * (line / 32), 1u << (line % 32)); }
    ExceptionModel& exceptions() { return board().cpu().exceptions(); }
    // Runs event by event until `done`, checking that the line is not
    // pending at the cycle before each event; returns the event's time.
    template <typename Done>
    Cycles run_until(unsigned line, Done done) {
        for (int events = 0; events < 100 && !done(); ++events) {
            const Cycles due = board().time().next_due();
            if (due == kNever) break;
            if (due > now()) at(due - 1);
            EXPECT_FALSE(pending(line)) << "before the event at " << due;
            at(due);
        }
        EXPECT_TRUE(done());
        return now();
    }
};

// TIM2-4: PSC 0 and ARR 99 count an update each 100 cycles; UIE lets UIF
// onto the line. The update at 100 cycles from CEN pends the interrupt
// then, not a cycle sooner.
TEST_P(InterruptLines, TimerUpdatePendsAtTheUpdateCycle) {
    struct Case {
        std::uint32_t base;
        unsigned line;
    };
    for (const Case c : {Case{kTim2, 28}, Case{kTim3, 29}, Case{kTim4, 30}}) {
        SetUp();
        at(1000);
        write(c.base + 0x28, 0);        // PSC
        write(c.base + 0x2C, 99);       // ARR
        write(c.base + 0x0C, 1u << 0);  // DIER.UIE
        write(c.base + 0x00, 1u << 0);  // CR1.CEN
        at(1099);
        EXPECT_FALSE(pending(c.line)) << c.line;
        at(1100);
        EXPECT_TRUE(pending(c.line)) << c.line;
        // Held high, the line keeps its interrupt pending against ICPR.
        clear_pending(c.line);
        EXPECT_TRUE(pending(c.line)) << c.line;
        // UIF cleared: the line falls, the latched pending stays until cleared.
        write(c.base + 0x10, 0);
        EXPECT_TRUE(pending(c.line)) << c.line;
        clear_pending(c.line);
        EXPECT_FALSE(pending(c.line)) << c.line;
        at(1199);
        EXPECT_FALSE(pending(c.line)) << c.line;
        at(1200);
        EXPECT_TRUE(pending(c.line)) << c.line << ": the next update";
    }
}

TEST_P(InterruptLines, AnEnableWrittenWhileItsFlagIsSetPendsAtTheWrite) {
    struct Case {
        const char* what;
        std::uint32_t flag_at, flag_value, enable_at, enable_value;
        unsigned line;
    };
    const Case cases[] = {
        // EGR.UG sets UIF (URS clear); CC2G sets CC2IF.
        {"TIM3 UIF then UIE", kTim3 + 0x14, 1u << 0, kTim3 + 0x0C, 1u << 0, 29},
        {"TIM4 CC2IF then CC2IE", kTim4 + 0x14, 1u << 2, kTim4 + 0x0C, 1u << 2, 30},
        // TXE is set from reset: TXEIE alone raises the line.
        {"USART1 TXE then TXEIE", kUsart1 + 0x0C, 0, kUsart1 + 0x0C, 1u << 7, 37},
        {"USART2 TC then TCIE", kUsart2 + 0x0C, 0, kUsart2 + 0x0C, 1u << 6, 38},
        {"USART3 TXE then TXEIE", kUsart3 + 0x0C, 0, kUsart3 + 0x0C, 1u << 7, 39},
    };
    for (const Case& c : cases) {
        SetUp();
        at(500);
        write(c.flag_at, c.flag_value);
        EXPECT_FALSE(pending(c.line)) << c.what << ": the flag alone";
        at(600);
        write(c.enable_at, c.enable_value);
        EXPECT_TRUE(pending(c.line)) << c.what;
        // The enable cleared: the line falls, the interrupt stays latched.
        write(c.enable_at, 0);
        EXPECT_TRUE(pending(c.line)) << c.what;
        clear_pending(c.line);
        EXPECT_FALSE(pending(c.line)) << c.what;
    }
}

// USART2 sending 'a' after its idle frame, BRR 69: TC with TCIE pends at
// the end of 'a''s stop bit, 2 frames after enabling; TXE with TXEIE as
// soon as 'a' moves into the shift register (the idle frame's end).
TEST_P(InterruptLines, UsartTransmitFlagsPendAtTheirFrameEdges) {
    struct Case {
        const char* what;
        std::uint32_t enable;
        Cycles due;
    };
    for (const Case c : {Case{"TC with TCIE", 1u << 6, 1380}, Case{"TXE with TXEIE", 1u << 7, 690}}) {
        SetUp();
        write(kUsart2 + 0x08, 69);                      // BRR
        write(kUsart2 + 0x0C, (1u << 13) | (1u << 3));  // UE, TE: the idle frame starts
        (void)read(kUsart2 + 0x00);                     // SR read with TC set, then
        write(kUsart2 + 0x04, 'a');                     // the DR write clears TC; TXE clears
        write(kUsart2 + 0x0C, (1u << 13) | (1u << 3) | c.enable);
        EXPECT_FALSE(pending(38)) << c.what;
        at(c.due - 1);
        EXPECT_FALSE(pending(38)) << c.what;
        at(c.due);
        EXPECT_TRUE(pending(38)) << c.what;
    }
}

// I2C1 and I2C2 as master with no device answering: START sets SB (the
// event line with ITEVTEN), the address unacknowledged sets AF (the error
// line with ITERREN). Each line pends at the event that sets its flag, and
// the other enable alone raises nothing.
TEST_P(InterruptLines, I2cEventAndErrorLinesPendAtTheirFlags) {
    constexpr std::uint32_t kSb = 1u << 0, kAf = 1u << 10, kIterren = 1u << 8, kItevten = 1u << 9;
    struct Case {
        const char* what;
        std::uint32_t base;
        std::uint32_t enable;
        unsigned line, other;
        bool on_sb;  // the line follows SB (else AF)
    };
    const Case cases[] = {
        {"I2C1 SB with ITEVTEN", kI2c1, kItevten, 31, 32, true},
        {"I2C1 AF with ITERREN", kI2c1, kIterren, 32, 31, false},
        {"I2C2 SB with ITEVTEN", kI2c2, kItevten, 33, 34, true},
        {"I2C2 AF with ITERREN", kI2c2, kIterren, 34, 33, false},
    };
    for (const Case& c : cases) {
        SetUp();
        // Its pins as open-drain alternate-function outputs: PB6/PB7 (I2C1), PB10/PB11 (I2C2).
        write(kApb2enr, (1u << 3) | (1u << 14));
        write(0x40010C00, 0xFF444444);                // GPIOB CRL: PB6, PB7 AF open-drain
        write(0x40010C04, 0x4444FF44);                // GPIOB CRH: PB10, PB11 AF open-drain
        write(c.base + 0x04, 8 | c.enable);           // CR2: FREQ 8 MHz and the enable
        write(c.base + 0x1C, 40);                     // CCR: 100 kHz
        write(c.base + 0x20, 9);                      // TRISE
        write(c.base + 0x00, 1u << 0);                // PE
        write(c.base + 0x00, (1u << 0) | (1u << 8));  // START
        const auto sr1 = [&] { return board().block(c.base == kI2c1 ? "I2C1" : "I2C2")->peek(0x14); };
        run_until(c.on_sb ? c.line : c.other, [&] { return (sr1() & kSb) != 0; });
        EXPECT_EQ(pending(31 + (c.base == kI2c2 ? 2 : 0)), c.on_sb) << c.what << ": the event line at SB";
        if (!c.on_sb) {
            (void)read(c.base + 0x14);   // SR1 read, then
            write(c.base + 0x10, 0xA0);  // the address (0x50, no device) clears SB
            run_until(c.line, [&] { return (sr1() & kAf) != 0; });
            EXPECT_TRUE(pending(c.line)) << c.what;
        }
        EXPECT_FALSE(pending(c.other)) << c.what << ": the other line";
    }
}

// The NVIC side of a level line, with the handler entered and left by the
// exception model: entering takes the pending state away; a line still high
// at the return pends it again, a line gone low leaves it clear. A rise
// while the handler runs pends it too (active and pending).
TEST_P(InterruptLines, ALevelLineStillHighAtTheReturnPendsAgain) {
    constexpr unsigned kTim2Line = 28, kNumber = 16 + kTim2Line;
    struct Case {
        const char* what;
        bool cleared_in_handler;  // UIF cleared before the return
        bool pending_after;
    };
    for (const Case c : {Case{"UIF left set", false, true}, Case{"UIF cleared", true, false}}) {
        SetUp();
        write(kIser, 1u << kTim2Line);
        write(kTim2 + 0x0C, 1u << 0);  // UIE
        write(kTim2 + 0x14, 1u << 0);  // UG: UIF
        ASSERT_TRUE(pending(kTim2Line)) << c.what;
        ASSERT_TRUE(exceptions().enter(kNumber, board().cpu().reg(Reg::PC), "test")) << c.what;
        EXPECT_FALSE(pending(kTim2Line)) << c.what << ": pending became active";
        EXPECT_TRUE(exceptions().active(kNumber)) << c.what;
        if (c.cleared_in_handler) write(kTim2 + 0x10, 0);
        // Masked, so that the return shows the state rather than tail-chain into the handler again.
        board().cpu().set_reg(Reg::PRIMASK, 1);
        ASSERT_TRUE(exceptions().exception_return(kExcReturnThreadMsp)) << c.what;
        EXPECT_EQ(pending(kTim2Line), c.pending_after) << c.what;
    }
    SetUp();
    write(kIser, 1u << kTim2Line);
    write(kTim2 + 0x14, 1u << 0);  // UIF, not yet enabled
    write(kTim2 + 0x0C, 1u << 0);  // UIE: the line rises
    ASSERT_TRUE(exceptions().enter(kNumber, board().cpu().reg(Reg::PC), "test"));
    write(kTim2 + 0x0C, 0);  // falls in the handler
    EXPECT_FALSE(pending(kTim2Line));
    write(kTim2 + 0x0C, 1u << 0);  // and rises again: active and pending
    EXPECT_TRUE(pending(kTim2Line));
    EXPECT_TRUE(exceptions().active(kNumber));
}

// A chip reset brings every block's line down; the NVIC forgets what was pending.
TEST_P(InterruptLines, AResetDropsTheLinesAndThePending) {
    write(kTim2 + 0x0C, 1u << 0);
    write(kTim2 + 0x14, 1u << 0);
    write(kUsart2 + 0x0C, 1u << 7);
    ASSERT_TRUE(pending(28));
    ASSERT_TRUE(pending(38));
    board().reset();
    EXPECT_FALSE(pending(28));
    EXPECT_FALSE(pending(38));
    EXPECT_FALSE(exceptions().line(16 + 28));
}

TW_INSTANTIATE_BUILDS(InterruptLines);

}  // namespace
}  // namespace tw::test
