// Linked into a test image only: a button on PB12 to ground (an input with
// its pull-up), its falling edges caught by EXTI line 12 (AFIO EXTICR4 on
// port B, FTSR) and taken as the EXTI15_10 interrupt; the handler clears
// the pending bit and counts, and main prints a line per press.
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
constexpr uint32_t kLine12 = 1u << 12;
constexpr unsigned kExti15To10Irq = 40;  // its position in the vector table
volatile uint32_t* const kNvicIser1 = reinterpret_cast<volatile uint32_t*>(0xE000E104u);

void write_line(uint32_t n) {
    test_console::write_line("press ", n);
}

}  // namespace

extern "C" {

volatile uint32_t presses;

void EXTI15_10_IRQHandler(void) {
    kExti->PR = kLine12;
    presses = presses + 1;
}

int main(void) {
    uart2_init();
    RCC->APB2ENR |= RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPBEN;
    GPIOB->CRH = (GPIOB->CRH & ~(0xFu << 16)) | (0x8u << 16);  // PB12 input with pull-up or pull-down
    GPIOB->BSRR = 1u << 12;                                    // pull-up
    AFIO->EXTICR[3] = (AFIO->EXTICR[3] & ~0xFu) | 0x1u;        // EXTI12 from port B
    kExti->FTSR |= kLine12;
    kExti->IMR |= kLine12;
    *kNvicIser1 = 1u << (kExti15To10Irq - 32);
    for (uint32_t n = 1;; ++n) {
        while (presses < n) {
        }
        write_line(n);
    }
}

}  // extern "C"
