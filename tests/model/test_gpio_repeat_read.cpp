// A port's promise of repeated reads: what repeat_read says IDR reads is what
// a read returns up to the instant before the board's next scheduled event,
// while the pins change by every source they have (a level driven from
// outside, a timer channel's PWM, the I2C lines' edges). The promise is made
// only where a read has no effect (not LCKR, whose read locks).
#include <gtest/gtest.h>

#include <sstream>

#include "board/board.h"

namespace tw {
namespace {

constexpr std::uint32_t kRcc = 0x40021000, kApb2enr = kRcc + 0x18, kApb1enr = kRcc + 0x1C;
constexpr std::uint32_t kGpioa = 0x40010800, kGpiob = 0x40010C00, kTim2 = 0x40000000, kI2c1 = 0x40005400;
constexpr std::uint32_t kCrl = 0x00, kIdr = 0x08, kLckr = 0x18;

class GpioRepeatRead : public ::testing::Test {
protected:
    GpioRepeatRead() : board_(config()) {
        write(kApb2enr, read(kApb2enr) | (1u << 2) | (1u << 3) | 1u);  // IOPAEN, IOPBEN, AFIOEN
        write(kApb1enr, read(kApb1enr) | 1u | (1u << 21));             // TIM2EN, I2C1EN
    }
    BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &log_;
        // PB0 stepped from outside every 3 us, a few times.
        for (unsigned i = 0; i < 12; ++i)
            c.pins.push_back({{'B', 0}, i % 2 ? PinLevel::Low : PinLevel::High, microseconds(3) * (i + 1)});
        return c;
    }
    std::uint32_t read(std::uint32_t address) { return board_.mmio().read(address, 4); }
    void write(std::uint32_t address, std::uint32_t value) { board_.mmio().write(address, 4, value); }

    std::ostringstream log_;
    Board board_;
};

TEST_F(GpioRepeatRead, IdrReadsAsPromisedUpToTheNextEvent) {
    // TIM2 CH1 as PWM on PA0, an alternate-function push-pull output: 40
    // cycles a period, 15 of them high.
    write(kGpioa + kCrl, (read(kGpioa + kCrl) & ~0xFu) | 0xB);
    write(kTim2 + 0x2C, 39);       // ARR
    write(kTim2 + 0x34, 15);       // CCR1
    write(kTim2 + 0x18, 6u << 4);  // CCMR1: PWM mode 1
    write(kTim2 + 0x20, 1);        // CCER: CC1E
    write(kTim2 + 0x00, 1);        // CR1: CEN
    // I2C1 on PB6/PB7 (alternate-function open-drain) sending the clock
    // chip's address: the lines change edge by edge.
    write(kGpiob + kCrl, (read(kGpiob + kCrl) & 0x00FFFFFFu) | 0xFFu << 24);
    write(kI2c1 + 0x04, 8);            // CR2: 8 MHz
    write(kI2c1 + 0x1C, 40);           // CCR: 100 kHz
    write(kI2c1 + 0x00, 1);            // CR1: PE
    write(kI2c1 + 0x00, 1 | 1u << 8);  // START
    Scheduler& time = board_.time();
    std::uint32_t before[2] = {read(kGpioa + kIdr), read(kGpiob + kIdr)};
    unsigned changes[2] = {0, 0};  // events after which a port's IDR read otherwise
    bool address_sent = false;
    for (int event = 0; event < 400; ++event) {
        if (!address_sent && (read(kI2c1 + 0x14) & 1u)) {  // SB, read: the address goes out
            write(kI2c1 + 0x10, 0xD0);
            address_sent = true;
        }
        const std::uint32_t ports[2] = {kGpioa, kGpiob};
        std::optional<std::uint32_t> promised[2];
        for (int p = 0; p < 2; ++p) {
            promised[p] = board_.mmio().repeat_read(ports[p] + kIdr, 4);
            ASSERT_TRUE(promised[p].has_value());
            if (*promised[p] != before[p]) ++changes[p];
            before[p] = *promised[p];
        }
        const Fine due = time.next_due_fine();
        ASSERT_GT(due, time.now_fine() + 1);
        time.advance_to_fine(due - 1);
        for (int p = 0; p < 2; ++p)
            ASSERT_EQ(read(ports[p] + kIdr), *promised[p]) << "port " << p << ", event " << event;
        time.advance_to_fine(due);
    }
    EXPECT_TRUE(address_sent);
    // Each source changed its pins many times over.
    EXPECT_GT(changes[0], 10u) << "PA0's PWM";
    EXPECT_GT(changes[1], 10u) << "PB0 and the bus lines";
}

TEST_F(GpioRepeatRead, PromisesOnlyWhereAReadHasNoEffect) {
    Gpio& port = board_.model<Gpio>("GPIOB");
    port.write(Gpio::ODR, 0x1234);
    EXPECT_EQ(port.repeat_read(Gpio::ODR), std::optional<std::uint32_t>(0x1234));
    EXPECT_EQ(port.repeat_read(Gpio::CRL), std::optional<std::uint32_t>(port.peek(Gpio::CRL)));
    EXPECT_EQ(port.repeat_read(kLckr), std::nullopt) << "a read of LCKR ends its key sequence";
}

}  // namespace
}  // namespace tw
