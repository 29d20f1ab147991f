// Linked into a test image only: TIM3 channel 1 capturing the rising edges
// of PA6 (a floating input after reset) with a 1 kHz counter clock (PSC
// 7999 at the 8 MHz reset clock), from the reference manual's input
// capture description; each capture printed as its count, read from CCR1
// (which clears CC1IF), with the overcapture flag when it was set.
#include <stdint.h>

#include "console_text.h"
#include "stm32f1xx.h"
#include "uart.h"

namespace {

constexpr uint32_t kCen = 1u << 0;                      // CR1
constexpr uint32_t kCc1if = 1u << 1, kCc1of = 1u << 9;  // SR
constexpr uint32_t kUg = 1u << 0;                       // EGR
constexpr uint32_t kCc1sTi1 = 1u << 0;                  // CCMR1: IC1 on TI1
constexpr uint32_t kCc1e = 1u << 0;                     // CCER; CC1P 0: rising edges

void write(const char* s) {
    test_console::write_text(s);
}

using test_console::write_number;

}  // namespace

extern "C" int main(void) {
    uart2_init();
    RCC->APB2ENR |= RCC_APB2ENR_IOPAEN;
    RCC->APB1ENR |= RCC_APB1ENR_TIM3EN;
    TIM3->PSC = 7999;
    TIM3->ARR = 0xFFFF;
    TIM3->CCMR1 = kCc1sTi1;
    TIM3->CCER = kCc1e;
    TIM3->EGR = kUg;  // loads the prescaler; flags UIF, cleared next
    TIM3->SR = 0;
    TIM3->CR1 = kCen;
    for (;;) {
        uint32_t sr;
        do {
            sr = TIM3->SR;
        } while ((sr & kCc1if) == 0);
        const uint32_t count = TIM3->CCR1;
        write("capture ");
        write_number(count);
        if (sr & kCc1of) {
            TIM3->SR = ~kCc1of;
            write(" overcapture");
        }
        uart2_write('\n');
    }
}
