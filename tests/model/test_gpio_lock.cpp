// GPIO LCKR: the key sequence that locks the configuration of the pins its
// LCK bits name until the next reset, and the sequences that do not.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "periph/gpio.h"

namespace tw {
namespace {

constexpr std::uint32_t kLckk = 1u << 16;

// One access to LCKR: a write of `value`, or a read that must give `value`.
struct Access {
    bool write;
    std::uint32_t value;
};
constexpr Access W(std::uint32_t value) {
    return {true, value};
}
constexpr Access R(std::uint32_t value) {
    return {false, value};
}

class GpioLock : public ::testing::Test {
protected:
    GpioLock() : diag_(log_), gpio_('A', 0x40010800, diag_) { gpio_.reset(); }
    void run(const std::vector<Access>& sequence) {
        for (std::size_t k = 0; k < sequence.size(); ++k) {
            if (sequence[k].write)
                gpio_.write(Gpio::LCKR, sequence[k].value);
            else
                EXPECT_EQ(gpio_.read(Gpio::LCKR), sequence[k].value) << "read at step " << k;
        }
    }
    std::ostringstream log_;
    Diagnostics diag_;
    Gpio gpio_;
};

TEST_F(GpioLock, OnlyTheKeySequenceLocksAndOnlyTheNamedPinsConfiguration) {
    struct Case {
        const char* what;
        std::vector<Access> sequence;
        std::uint16_t locked;
    };
    const Case cases[] = {
        {"1, 0, 1, read 0, read 1",
         {W(kLckk | 0x8005), W(0x8005), W(kLckk | 0x8005), R(0x8005), R(kLckk | 0x8005)},
         0x8005},
        {"without the confirming read", {W(kLckk | 0x0100), W(0x0100), W(kLckk | 0x0100), R(0x0100)}, 0x0100},
        {"a 1 out of turn begins afresh", {W(kLckk | 0x3), W(kLckk | 0x1), W(0x1), W(kLckk | 0x1), R(0x1)}, 0x1},
        {"no pin named: locked with nothing", {W(kLckk), W(0), W(kLckk), R(0), R(kLckk)}, 0},
        {"LCK changed in the second write", {W(kLckk | 0x5), W(0x4), W(kLckk | 0x5), R(0x5), R(0x5)}, 0},
        {"LCK changed in the third write", {W(kLckk | 0x5), W(0x5), W(kLckk | 0x4), R(0x4), R(0x4)}, 0},
        {"two zeros", {W(kLckk | 0x5), W(0x5), W(0x5), W(kLckk | 0x5), R(0x5), R(0x5)}, 0},
        {"a read in the middle", {W(kLckk | 0x5), R(0x5), W(0x5), W(kLckk | 0x5), R(0x5), R(0x5)}, 0},
        {"a fourth write before the read", {W(kLckk | 0x5), W(0x5), W(kLckk | 0x5), W(kLckk | 0x5), R(0x5), R(0x5)}, 0},
        {"0, 1, 0", {W(0x5), W(kLckk | 0x5), W(0x5), R(0x5), R(0x5)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gpio_.reset();
        run(c.sequence);
        EXPECT_EQ(gpio_.locked(), c.locked);
        // Every pin asked to become a push-pull output: the locked ones stay inputs.
        gpio_.write(Gpio::CRL, 0x33333333);
        gpio_.write(Gpio::CRH, 0x33333333);
        for (unsigned pin = 0; pin < 16; ++pin)
            EXPECT_EQ(gpio_.mode(pin), (c.locked >> pin) & 1u ? 0u : 3u) << "pin " << pin;
        if (c.locked || gpio_.peek(Gpio::LCKR) & kLckk) {
            // Locked: LCKR takes no more writes, a new sequence changes nothing.
            const std::uint32_t lckr = gpio_.peek(Gpio::LCKR);
            run({W(kLckk | 0xFFFF), W(0xFFFF), W(kLckk | 0xFFFF), R(lckr), R(lckr)});
            EXPECT_EQ(gpio_.locked(), c.locked);
        }
    }
}

TEST_F(GpioLock, TheLockHoldsUntilResetAndSparesTheOutputs) {
    run({W(kLckk | 0x0201), W(0x0201), W(kLckk | 0x0201), R(0x0201)});
    gpio_.write(Gpio::CRL, 0x44444443);  // pin 0 locked as a floating input, pin 1 free
    EXPECT_EQ(gpio_.peek(Gpio::CRL), 0x44444444u);
    gpio_.write(Gpio::CRH, 0x00000000);  // pin 9 keeps its nibble
    EXPECT_EQ(gpio_.peek(Gpio::CRH), 0x00000040u);
    gpio_.write(Gpio::CRL, 0x44444434);
    EXPECT_EQ(gpio_.peek(Gpio::CRL), 0x44444434u) << "pin 1 is not locked";
    // ODR is not part of the configuration: a locked pin's output level still changes.
    gpio_.write(Gpio::ODR, 0x0201);
    EXPECT_EQ(gpio_.peek(Gpio::ODR), 0x0201u);
    gpio_.reset();
    EXPECT_EQ(gpio_.peek(Gpio::LCKR), 0u);
    gpio_.write(Gpio::CRL, 0x44444443);
    EXPECT_EQ(gpio_.peek(Gpio::CRL), 0x44444443u) << "unlocked by the reset";
    EXPECT_EQ(diag_.count(), 0u) << log_.str();
}

}  // namespace
}  // namespace tw
