// Linked into a test image only: TIM2 channel 1 as a PWM output on PA0
// (alternate-function push-pull), set up from the reference manual's PWM
// mode description with CCR1 preloaded, and a console line each 1000
// update events. The setup is read from `pwm_config`, which a test may
// change before main runs; by default PWM mode 1, a 1 MHz counter clock,
// a 1 kHz period and a 25% duty.
#include <stdint.h>

#include "console_text.h"
#include "stm32f1xx.h"
#include "uart.h"

namespace {

constexpr uint32_t kCen = 1u << 0, kArpe = 1u << 7;  // CR1
constexpr uint32_t kUif = 1u << 0;                   // SR
constexpr uint32_t kUg = 1u << 0;                    // EGR
constexpr uint32_t kOc1m = 7u << 4, kOc1pe = 1u << 3;
constexpr uint32_t kCc1e = 1u << 0;

void write_line(uint32_t n) {
    test_console::write_line("updates ", n);
}

}  // namespace

struct PwmConfig {
    uint32_t ccmr1, ccer, cr1, psc, arr, ccr1;
};

extern "C" {
// PWM mode 1 (OC1M 110) with preload; CC1E; edge-aligned, counting up.
volatile PwmConfig pwm_config = {(6u << 4) | kOc1pe, kCc1e, 0, 7, 999, 250};
}

extern "C" int main(void) {
    uart2_init();
    RCC->APB2ENR |= RCC_APB2ENR_IOPAEN;
    RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    // PA0: alternate-function push-pull output, 2 MHz (CNF 10, MODE 10).
    GPIOA->CRL = (GPIOA->CRL & ~0xFu) | 0xAu;
    TIM2->PSC = pwm_config.psc;
    TIM2->ARR = pwm_config.arr;
    TIM2->CCR1 = pwm_config.ccr1;
    TIM2->CCMR1 = pwm_config.ccmr1 & (kOc1m | kOc1pe);
    TIM2->CCER = pwm_config.ccer;
    TIM2->EGR = kUg;  // loads PSC, ARR and CCR1; flags UIF, cleared next
    TIM2->SR = 0;
    TIM2->CR1 = pwm_config.cr1 | kArpe | kCen;
    for (uint32_t n = 1;; ++n) {
        while ((TIM2->SR & kUif) == 0) {
        }
        TIM2->SR = ~kUif;
        if (n % 1000 == 0) write_line(n);
    }
}
