// The timers' channels on the board's pins: an output reaches its pin only
// while that is an alternate-function output where AFIO's remap puts the
// channel, IDR reads the level the timer drives (ODR stays the port's), and
// a pin's level, driven from outside or by another channel, is captured.
#include <gtest/gtest.h>

#include <sstream>

#include "board/board.h"

namespace tw {
namespace {

using T = Timer;

constexpr std::uint32_t kForceHigh = 5u << 4, kForceLow = 4u << 4, kPwm1 = 6u << 4;
constexpr std::uint32_t kAfPushPull = 0xA, kGpPushPull = 0x2, kFloating = 0x4, kAfOpenDrain = 0xE;

class TimerPins : public ::testing::Test {
protected:
    TimerPins() : board_(config()) {}
    BoardConfig config() {
        BoardConfig c;
        c.diagnostics = &log_;
        return c;
    }
    Gpio& port(const char* name) { return board_.model<Gpio>(name); }
    Timer& timer(const char* name) { return board_.model<Timer>(name); }
    // Pin `pin` of a port to a 4-bit CNF/MODE setting.
    void configure(const char* gpio, unsigned pin, std::uint32_t setting) {
        Gpio& g = port(gpio);
        const std::uint32_t reg = pin < 8 ? Gpio::CRL : Gpio::CRH, shift = (pin % 8) * 4;
        g.write(reg, (g.peek(reg) & ~(0xFu << shift)) | (setting << shift));
    }
    bool idr(const char* gpio, unsigned pin) { return (port(gpio).read(Gpio::IDR) >> pin) & 1u; }
    void at(Cycles t) { board_.time().advance_to(t0_ + t); }

    std::ostringstream log_;
    Board board_;
    Cycles t0_ = 0;
};

TEST_F(TimerPins, AChannelDrivesItsPinOnlyAsAnAlternateFunctionOutput) {
    Timer& tim2 = timer("TIM2");
    tim2.write(T::CCMR1, kForceHigh);
    tim2.write(T::CCER, 1);
    struct Case {
        std::uint32_t setting, odr;
        bool high;
    };
    for (const Case c : {Case{kAfPushPull, 0, true},
                         {kGpPushPull, 0, false},  // the port's own output
                         {kGpPushPull, 1, true},
                         {kFloating, 0, false},        // nothing drives it
                         {kAfOpenDrain, 0, false}}) {  // released: nothing pulls it up
        port("GPIOA").write(Gpio::ODR, c.odr);
        configure("GPIOA", 0, c.setting);
        EXPECT_EQ(idr("GPIOA", 0), c.high) << std::hex << c.setting << " odr " << c.odr;
        EXPECT_EQ(port("GPIOA").read(Gpio::ODR), c.odr);
    }
    // Open-drain, the pin reads low while the channel drives low.
    port("GPIOA").set_input_level(0, true);
    EXPECT_TRUE(idr("GPIOA", 0));
    tim2.write(T::CCMR1, kForceLow);
    EXPECT_FALSE(idr("GPIOA", 0));
    // CCxE clear lets go of the pin.
    configure("GPIOA", 0, kAfPushPull);
    tim2.write(T::CCER, 0);
    EXPECT_TRUE(idr("GPIOA", 0)) << "the outside level again";
}

TEST_F(TimerPins, TheRemapMovesTheChannelsToTheirOtherPins) {
    // TIM2 CH1 on PA0 by default, PA15 with TIM2_REMAP 01; TIM3 CH1 on PA6,
    // PB4 with TIM3_REMAP 10.
    struct Case {
        const char* timer;
        std::uint32_t mapr;
        const char* from_port;
        unsigned from_pin;
        const char* to_port;
        unsigned to_pin;
    };
    for (const Case c :
         {Case{"TIM2", 1u << 8, "GPIOA", 0, "GPIOA", 15}, Case{"TIM3", 2u << 10, "GPIOA", 6, "GPIOB", 4}}) {
        SCOPED_TRACE(c.timer);
        Timer& tim = timer(c.timer);
        tim.write(T::CCMR1, kForceHigh);
        tim.write(T::CCER, 1);
        configure(c.from_port, c.from_pin, kAfPushPull);
        configure(c.to_port, c.to_pin, kAfPushPull);
        EXPECT_TRUE(idr(c.from_port, c.from_pin));
        EXPECT_FALSE(idr(c.to_port, c.to_pin));
        board_.model<Afio>("AFIO").write(Afio::MAPR, c.mapr);
        EXPECT_FALSE(idr(c.from_port, c.from_pin)) << "let go of at the remap";
        EXPECT_TRUE(idr(c.to_port, c.to_pin));
        board_.model<Afio>("AFIO").write(Afio::MAPR, 0);
        EXPECT_TRUE(idr(c.from_port, c.from_pin));
        EXPECT_FALSE(idr(c.to_port, c.to_pin));
        tim.write(T::CCER, 0);
    }
    // TIM4 remapped reaches PD12-PD15, which this chip's package lacks; its
    // default pins PB6-PB9 (shared with I2C1) carry it as alternate outputs.
    Timer& tim4 = timer("TIM4");
    tim4.write(T::CCMR2, kForceHigh);  // CH3: PB8
    tim4.write(T::CCER, 1u << 8);
    configure("GPIOB", 8, kAfPushPull);
    EXPECT_EQ(tim4.driven(2), std::optional<bool>(true));
    board_.model<Afio>("AFIO").write(Afio::MAPR, 1u << 12);
    EXPECT_EQ(tim4.driven(2), std::nullopt);
}

TEST_F(TimerPins, APinDrivenFromOutsideIsCapturedAtItsExactCount) {
    // TIM3 CH1 on PA6, a floating input, capturing rising edges; the counter
    // at 1 MHz (PSC 7).
    Timer& tim3 = timer("TIM3");
    tim3.write(T::CCMR1, 1);  // CC1S 01: IC1 on TI1
    tim3.write(T::PSC, 7);
    tim3.write(T::EGR, T::kEgrUg);
    tim3.write(T::SR, 0);
    tim3.write(T::CCER, 1);
    t0_ = board_.time().now();
    tim3.write(T::CR1, T::kCr1Cen);
    for (const Cycles edge : {Cycles{8 * 1234 + 5}, Cycles{8 * 40000}}) {
        at(edge - 100);
        port("GPIOA").set_input_level(6, false);
        at(edge);
        port("GPIOA").set_input_level(6, true);
        EXPECT_EQ(tim3.read(T::CCR1), edge / 8);
        EXPECT_EQ(tim3.peek(T::SR) & T::overcapture_flag(0), 0u) << "each capture read";
    }
    // Remapped away (TIM3 partial remap: CH1 on PB4), PA6 no longer counts.
    board_.model<Afio>("AFIO").write(Afio::MAPR, 2u << 10);
    at(8 * 50000);
    port("GPIOA").set_input_level(6, false);
    port("GPIOA").set_input_level(6, true);
    EXPECT_EQ(tim3.peek(T::SR) & T::cc_flag(0), 0u);
    port("GPIOB").set_input_level(4, true);
    EXPECT_EQ(tim3.read(T::CCR1), 50000u) << "PB4's edge";
}

TEST_F(TimerPins, ThePwmOnItsPinIsCapturedByTheNeighbouringChannel) {
    // CH1 PWM mode 1 on PA0, CH2 capturing TI1's falling edges (CC2S 10):
    // each capture reads the compare value, where the output falls.
    Timer& tim2 = timer("TIM2");
    configure("GPIOA", 0, kAfPushPull);
    tim2.write(T::ARR, 999);
    tim2.write(T::CCR1, 321);
    tim2.write(T::CCMR1, kPwm1 | (2u << 8));
    tim2.write(T::CCER, 1u | (3u << 4));  // CC1E; CC2E, CC2P: falling
    tim2.write(T::EGR, T::kEgrUg);
    t0_ = board_.time().now();
    tim2.write(T::CR1, T::kCr1Cen);
    tim2.write(T::SR, 0);
    at(5000);
    EXPECT_EQ(tim2.read(T::CCR2), 321u);
    EXPECT_EQ(tim2.peek(T::SR) & T::overcapture_flag(1), T::overcapture_flag(1)) << "five falls, none read";
    EXPECT_EQ(log_.str(), "");
}

}  // namespace
}  // namespace tw
