// Linked into a test image only: a 1 kHz SysTick tick (HCLK/8, TICKINT)
// counted by its handler, and a main loop that waits on the counter, as a
// library delay does; a line on the console each 1000 ticks. Built twice:
// spinning on the counter, and (TICK_SLEEP) in WFI between ticks.
#include <stdint.h>

#include "console_text.h"
#include "uart.h"

namespace {

volatile uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

constexpr uint32_t kSysTickCsr = 0xE000E010, kSysTickRvr = 0xE000E014, kSysTickCvr = 0xE000E018;

void write_line(uint32_t n) {
    test_console::write_line("second ", n);
}

}  // namespace

extern "C" {

volatile uint32_t ticks;

void SysTick_Handler(void) {
    ticks = ticks + 1;
}

void delay_ms(uint32_t ms) {
    const uint32_t start = ticks;
    while (ticks - start < ms) {
#ifdef TICK_SLEEP
        __asm volatile("wfi");
#endif
    }
}

int main(void) {
    uart2_init();
    reg(kSysTickRvr) = 1000 - 1;  // HCLK/8 is 1 MHz at the 8 MHz reset clock
    reg(kSysTickCvr) = 0;
    reg(kSysTickCsr) = 3;  // TICKINT, ENABLE, the reference clock
    for (uint32_t n = 1;; ++n) {
        delay_ms(1000);
        write_line(n);
    }
}
}
