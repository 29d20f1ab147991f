// Linked into a test image only: the system clock raised from the 8 MHz
// reset clock to 72 MHz by the reference manual's method, each ready flag
// waited for: the HSE crystal on, two flash wait states with the prefetch
// buffer, the PLL at HSE x9 with APB1 at /2 (36 MHz at most), the switch
// to the PLL. Then, on the buses' clocks: TIM2 driving a 1 kHz PWM with a
// 25% duty on PA0 from its 72 MHz clock (twice the 36 MHz APB1), I2C1 at
// 100 kHz from the 36 MHz APB1 (FREQ 36, CCR 180) sending the clock chip's
// address once, the console at 115200 baud from the 36 MHz APB1, and a
// line every 100 ms counted by SysTick on the 72 MHz core clock.
#include <stdint.h>

#include "stm32f1xx.h"
#include "uart.h"

extern "C" {

// A known number of rounds of a known loop, for the host to time at each
// clock: r0 rounds of SUBS and a taken BNE, in one line of the flash.
__attribute__((naked, noinline, aligned(8))) void clock72_spin(uint32_t) {
    asm volatile(
        "1: subs r0, r0, #1\n"
        "   bne 1b\n"
        "   bx lr\n");
}

// r0 rounds of a straight run of 32-bit instructions over four lines of the
// flash (seven ADD.W, SUBS and a taken BNE back to the first line's start),
// timed by the DWT's CYCCNT: r0 on return is the cycles they took, the
// host's measure of the flash's wait states.
__attribute__((naked, noinline, aligned(8))) uint32_t clock72_wide(uint32_t) {
    asm volatile(
        "   push {r4, r5}\n"
        "   ldr r4, =0xE000EDFC\n"  // DEMCR.TRCENA
        "   ldr r5, [r4]\n"
        "   orr r5, r5, #0x01000000\n"
        "   str r5, [r4]\n"
        "   ldr r4, =0xE0001000\n"  // DWT_CTRL.CYCCNTENA
        "   movs r5, #1\n"
        "   str r5, [r4]\n"
        "   ldr r5, [r4, #4]\n"  // CYCCNT before
        "   b 2f\n"
        "   .balign 8\n"
        "2: add.w r1, r1, #1\n"
        "   add.w r1, r1, #1\n"
        "   add.w r1, r1, #1\n"
        "   add.w r1, r1, #1\n"
        "   add.w r1, r1, #1\n"
        "   add.w r1, r1, #1\n"
        "   add.w r1, r1, #1\n"
        "   subs r0, r0, #1\n"
        "   bne 2b\n"
        "   ldr r0, [r4, #4]\n"
        "   subs r0, r0, r5\n"
        "   pop {r4, r5}\n"
        "   bx lr\n"
        "   .ltorg\n");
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

// TIM2 at 72 MHz (APB1's prescaler is not 1): PSC 71 makes a 1 MHz count,
// ARR 999 a 1 ms period, CCR1 250 a quarter of it high (PWM mode 1).
void start_pwm() {
    RCC->APB2ENR |= RCC_APB2ENR_IOPAEN;
    RCC->APB1ENR |= RCC_APB1ENR_TIM2EN;
    GPIOA->CRL = (GPIOA->CRL & ~0xFu) | 0xAu;  // PA0: alternate-function push-pull, 2 MHz
    TIM2->PSC = 71;
    TIM2->ARR = 999;
    TIM2->CCR1 = 250;
    TIM2->CCMR1 = (6u << 4) | (1u << 3);  // OC1M PWM mode 1, OC1PE
    TIM2->CCER = 1u;                      // CC1E
    TIM2->EGR = 1u;                       // UG: the preloaded values in use
    TIM2->CR1 = (1u << 7) | 1u;           // ARPE, CEN
}

// I2C1 on PB6/PB7 in standard mode from the 36 MHz APB1: the clock chip's
// address sent once (a START, the address byte, a STOP), each wait bounded.
void probe_clock_chip() {
    RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;
    RCC->APB1ENR |= RCC_APB1ENR_I2C1EN;
    GPIOB->CRL |= GPIO_CRL_MODE6 | GPIO_CRL_CNF6 | GPIO_CRL_MODE7 | GPIO_CRL_CNF7;  // alternate-function open-drain
    I2C1->CR2 = kApb1Hz / 1'000'000;                                                // FREQ 36
    I2C1->CCR = kApb1Hz / (2 * 100'000);                                            // 180: 5 us high, 5 us low
    I2C1->TRISE = kApb1Hz / 1'000'000 + 1;                                          // 1000 ns of rise time
    I2C1->CR1 = I2C_CR1_PE;
    I2C1->CR1 |= I2C_CR1_START;
    for (uint32_t n = 0; n < 100'000 && (I2C1->SR1 & I2C_SR1_SB) == 0; ++n) {
    }
    I2C1->DR = 0x68u << 1;
    for (uint32_t n = 0; n < 100'000 && (I2C1->SR1 & (I2C_SR1_ADDR | I2C_SR1_AF)) == 0; ++n) {
    }
    (void)I2C1->SR2;
    I2C1->CR1 |= I2C_CR1_STOP;
}

void write_text(const char* s) {
    while (*s != 0) uart2_write(*s++);
}

}  // namespace

extern "C" int main(void) {
    raise_clock_to_72mhz();
    clock72_running();
    start_pwm();
    probe_clock_chip();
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
