// Linked into a test image only: TIM2 set up from the reference manual's
// time-base description for one update a second at the 8 MHz reset clock
// (PSC 7999: 1 kHz counter clock; ARR 999), and a line on the console
// each time the polled update flag sets.
#include <stdint.h>

#include "stm32f1xx.h"
#include "uart.h"

namespace {

constexpr uint32_t kCen = 1u << 0;  // CR1
constexpr uint32_t kUif = 1u << 0;  // SR
constexpr uint32_t kUg = 1u << 0;   // EGR

void write_line(uint32_t n) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (const char* s = "tick "; *s != 0; ++s) uart2_write(*s);
    while (count > 0) uart2_write(digits[--count]);
    uart2_write('\n');
}

}  // namespace

extern "C" int main(void) {
    uart2_init();
    RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    TIM2->PSC = 7999;
    TIM2->ARR = 999;
    TIM2->EGR = kUg;  // loads the prescaler; flags UIF, cleared next
    TIM2->SR = 0;
    TIM2->CR1 = kCen;
    for (uint32_t n = 1;; ++n) {
        while ((TIM2->SR & kUif) == 0) {
        }
        TIM2->SR = ~kUif;
        write_line(n);
    }
}
