// Linked into a test image only: counts its starts in the backup data
// register DR1 (the backup domain opened as the reference manual says:
// PWREN and BKPEN, then PWR_CR.DBP) and prints the count, then a line each
// 100 ms.
#include <stdint.h>

#include "stm32f1xx.h"
#include "uart.h"

namespace {

volatile uint32_t& pwr_cr = *reinterpret_cast<volatile uint32_t*>(0x40007000);
volatile uint32_t& bkp_dr1 = *reinterpret_cast<volatile uint32_t*>(0x40006C04);
constexpr uint32_t kDbp = 1u << 8;

void write_text(const char* s) {
    while (*s != 0) uart2_write(*s++);
}

void write_line(const char* label, uint32_t n) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    write_text(label);
    while (count > 0) uart2_write(digits[--count]);
    uart2_write('\n');
}

// About `ms` milliseconds at 8 MHz, the same in every build.
void delay_ms(uint32_t ms) {
    uint32_t n = ms * 2000;
    __asm volatile("1: subs %0, #1\n bne 1b" : "+r"(n));
}

}  // namespace

extern "C" int main(void) {
    uart2_init();
    RCC->APB1ENR |= RCC_APB1ENR_PWREN | RCC_APB1ENR_BKPEN;
    pwr_cr |= kDbp;
    const uint32_t boots = (bkp_dr1 + 1) & 0xFFFF;
    bkp_dr1 = boots;
    write_line("boots ", boots);
    for (uint32_t n = 1;; ++n) {
        delay_ms(100);
        write_line("alive ", n);
    }
}
