// Linked into a test image only: both watchdogs refreshed for a while, then
// left to reset the chip, the reset flags printed at each start.
//
// From power-up it starts the independent watchdog (/4, RLR 99: 10.1 ms),
// reloads it ten times every 5 ms, then stops. After the IWDG's reset it
// activates the window watchdog (WDGTB 3: a count each 4.096 ms at PCLK1 =
// 8 MHz; window 0x60), refreshes it three times once the counter has come
// below the window, then stops. After the WWDG's reset it prints a line each
// 100 ms for ever.
#include <stdint.h>

#include "console_text.h"
#include "stm32f1xx.h"
#include "uart.h"

namespace {

struct Iwdg {
    volatile uint32_t KR, PR, RLR, SR;
};
struct Wwdg {
    volatile uint32_t CR, CFR, SR;
};
Iwdg* const iwdg = reinterpret_cast<Iwdg*>(0x40003000);
Wwdg* const wwdg = reinterpret_cast<Wwdg*>(0x40002C00);

constexpr uint32_t kRmvf = 1u << 24;
constexpr uint32_t kWdga = 1u << 7;

using test_console::write_text;

using test_console::write_number;

// About `ms` milliseconds at 8 MHz (a count loop of about 4 cycles a
// round), the same in every build.
void delay_ms(uint32_t ms) {
    uint32_t n = ms * 2000;
    __asm volatile("1: subs %0, #1\n bne 1b" : "+r"(n));
}

void print_flags(uint32_t csr) {
    static const char* const kNames[] = {"PINRSTF", "PORRSTF", "SFTRSTF", "IWDGRSTF", "WWDGRSTF", "LPWRRSTF"};
    write_text("boot");
    for (unsigned bit = 26; bit < 32; ++bit)
        if (csr & (1u << bit)) {
            uart2_write(' ');
            write_text(kNames[bit - 26]);
        }
    uart2_write('\n');
}

}  // namespace

extern "C" int main(void) {
    uart2_init();
    const uint32_t csr = RCC->CSR;
    RCC->CSR = kRmvf;
    print_flags(csr);
    if (csr & RCC_CSR_PORRSTF) {
        iwdg->KR = 0xCCCC;
        iwdg->KR = 0x5555;
        iwdg->PR = 0;
        iwdg->RLR = 99;
        while (iwdg->SR != 0) {
        }
        for (uint32_t n = 1; n <= 10; ++n) {
            delay_ms(5);
            iwdg->KR = 0xAAAA;
            write_text("iwdg reload ");
            write_number(n);
            uart2_write('\n');
        }
        for (;;) delay_ms(1);  // counting, not parked: the fast-forward meets the reset
    }
    if (csr & RCC_CSR_IWDGRSTF) {
        RCC->APB1ENR |= RCC_APB1ENR_WWDGEN;
        wwdg->CFR = 3u << 7 | 0x60;
        wwdg->CR = kWdga | 0x7F;
        for (uint32_t n = 1; n <= 3; ++n) {
            while ((wwdg->CR & 0x7F) > 0x60) {
            }
            wwdg->CR = kWdga | 0x7F;
            write_text("wwdg refresh ");
            write_number(n);
            uart2_write('\n');
        }
        for (;;) delay_ms(1);  // counting, not parked: the fast-forward meets the reset
    }
    for (uint32_t n = 1;; ++n) {
        delay_ms(100);
        write_text("idle ");
        write_number(n);
        uart2_write('\n');
    }
}
