// Linked into a test image only: TIM2's update interrupt at 1 kHz (PSC 7,
// ARR 999 at the 8 MHz reset clock), its handler clearing UIF and counting,
// and main printing a line each 1000 interrupts, waiting on the count.
#include <stdint.h>

#include "console_text.h"
#include "stm32f1xx.h"
#include "uart.h"

namespace {

constexpr uint32_t kCen = 1u << 0;  // CR1
constexpr uint32_t kUif = 1u << 0;  // SR
constexpr uint32_t kUie = 1u << 0;  // DIER
constexpr uint32_t kUg = 1u << 0;   // EGR
constexpr unsigned kTim2Irq = 28;   // its position in the vector table
volatile uint32_t* const kNvicIser0 = reinterpret_cast<volatile uint32_t*>(0xE000E100u);

void write_line(uint32_t n) {
    test_console::write_line("irq tick ", n);
}

}  // namespace

extern "C" {

volatile uint32_t tim2_updates;

void TIM2_IRQHandler(void) {
    TIM2->SR = ~kUif;
    tim2_updates = tim2_updates + 1;
}

int main(void) {
    uart2_init();
    RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    TIM2->PSC = 7;
    TIM2->ARR = 999;
    TIM2->EGR = kUg;  // loads the prescaler; flags UIF, cleared next
    TIM2->SR = 0;
    TIM2->DIER = kUie;
    *kNvicIser0 = 1u << kTim2Irq;
    TIM2->CR1 = kCen;
    for (uint32_t n = 1;; ++n) {
        while (tim2_updates < 1000 * n) {
        }
        write_line(n);
    }
}

}  // extern "C"
