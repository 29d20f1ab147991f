// Linked into a test image only: the system clock raised from the 8 MHz
// reset clock to 72 MHz by the reference manual's method, each ready flag
// waited for: the HSE crystal on, two flash wait states with the prefetch
// buffer, the PLL at HSE x9 with APB1 at /2 (36 MHz at most), the switch
// to the PLL. Then the console at 115200 baud from the 36 MHz APB1, and a
// line every 100 ms counted by SysTick on the 72 MHz core clock.
#include <stdint.h>

#include "stm32f1xx.h"
#include "uart.h"

extern "C" {

// A known number of rounds of a known loop, for the host to time at each
// clock: r0 rounds of SUBS and a taken BNE.
__attribute__((naked, noinline)) void clock72_spin(uint32_t) {
    asm volatile(
        "1: subs r0, r0, #1\n"
        "   bne 1b\n"
        "   bx lr\n");
}

// Called once the PLL clocks the system, for the host to stop at.
__attribute__((noinline)) void clock72_running(void) {
    asm volatile("" ::: "memory");
}

}  // extern "C"

namespace {

constexpr uint32_t kLatency2 = 2u;  // FLASH_ACR.LATENCY's value for 48-72 MHz
constexpr uint32_t kApb1Hz = 36'000'000;

void raise_clock_to_72mhz() {
    RCC->CR |= RCC_CR_HSEON;
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
    }
    FLASH->ACR = FLASH_ACR_PRFTBE | kLatency2;
    RCC->CFGR |= RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL9 | RCC_CFGR_PPRE1_DIV2;
    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}

void write_text(const char* s) {
    while (*s != 0) uart2_write(*s++);
}

}  // namespace

extern "C" int main(void) {
    raise_clock_to_72mhz();
    clock72_running();
    uart2_init();
    USART2->BRR = (kApb1Hz + 115200 / 2) / 115200;  // 313: 115016 baud
    write_text("72 MHz\n");
    SysTick->LOAD = 7'200'000 - 1;  // 100 ms of the core clock
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
    for (char n = '1';; n = n == '9' ? '1' : static_cast<char>(n + 1)) {
        while ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) == 0) {
        }
        write_text("tick ");
        uart2_write(n);
        uart2_write('\n');
    }
}
