// Linked into a test image only: PA0 as an input whose rising edges EXTI
// line 0 catches (AFIO EXTICR1 on port A, RTSR), PA0's configuration locked
// by LCKR's key sequence first, and PC13 as a push-pull output toggled at
// each edge. The main loop polls EXTI's pending register, clears the line by
// writing 1 and prints a line per edge with PA0's level read from IDR.
#include <stdint.h>

#include "console_text.h"
#include "stm32f1xx.h"
#include "uart.h"

namespace {

// EXTI at 0x40010400: the firmware's register header has no block for it.
struct ExtiRegisters {
    volatile uint32_t IMR, EMR, RTSR, FTSR, SWIER, PR;
};
ExtiRegisters* const kExti = reinterpret_cast<ExtiRegisters*>(0x40010400u);

constexpr uint32_t kLckk = 1u << 16;
constexpr uint32_t kLine0 = 1u << 0;

using test_console::write_text;

void write_hex(uint32_t value) {
    for (int shift = 28; shift >= 0; shift -= 4) uart2_write("0123456789abcdef"[(value >> shift) & 0xFu]);
}

using test_console::write_number;

// LCKR's sequence for PA0: write LCKK 1, 0, 1 with LCK0, then read twice.
void lock_pa0() {
    GPIOA->LCKR = kLckk | 1u;
    GPIOA->LCKR = 1u;
    GPIOA->LCKR = kLckk | 1u;
    const uint32_t first = GPIOA->LCKR;
    const uint32_t second = GPIOA->LCKR;
    write_text("lock reads ");
    write_hex(first);
    uart2_write(' ');
    write_hex(second);
    uart2_write('\n');
}

}  // namespace

extern "C" int main(void) {
    uart2_init();
    RCC->APB2ENR |= RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPCEN;
    // PA0 stays a floating input (its reset configuration) and is locked so.
    lock_pa0();
    // Asked to become a push-pull output: the locked nibble keeps its value.
    GPIOA->CRL = (GPIOA->CRL & ~0xFu) | 0x3u;
    write_text("PA0 configuration ");
    write_hex(GPIOA->CRL & 0xFu);
    uart2_write('\n');
    // PC13 a push-pull output at 2 MHz.
    GPIOC->CRH = (GPIOC->CRH & ~(0xFu << 20)) | (0x2u << 20);
    AFIO->EXTICR[0] &= ~0xFu;  // EXTI0 from port A
    kExti->RTSR |= kLine0;
    kExti->IMR |= kLine0;
    for (uint32_t n = 1;; ++n) {
        while ((kExti->PR & kLine0) == 0) {
        }
        kExti->PR = kLine0;
        GPIOC->ODR ^= 1u << 13;
        write_text("edge ");
        write_number(n);
        write_text(" PA0=");
        write_number(GPIOA->IDR & 1u);
        uart2_write('\n');
    }
}
