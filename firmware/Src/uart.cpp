// USART2 console: PA2 as the transmit pin, polled sending, no buffer.
#include "uart.h"

#include "stm32f1xx.h"

#define Perpher_CLK 8000000U  // the APB1 clock on the 8 MHz reset clock
#define Baudrate 115200U

extern "C" {

// Kept out of line in every build, so that it can be called from a debugger.
__attribute__((noipa)) static uint16_t compute_uart_bd(uint32_t PeriphClk, uint32_t BaudRate) {
    // BRR holds the divider in sixteenths: one rounded quotient fills the
    // mantissa and fraction fields together.
    return static_cast<uint16_t>((PeriphClk + (BaudRate / 2U)) / BaudRate);
}

__attribute__((noipa)) static void uart_set_baudrate(USART_TypeDef* USARTx, uint32_t PeriphClk, uint32_t BaudRate) {
    USARTx->BRR = compute_uart_bd(PeriphClk, BaudRate);
}

void uart2_init(void) {
    RCC->APB2ENR |= RCC_APB2ENR_IOPAEN;
    RCC->APB2ENR |= RCC_APB2ENR_AFIOEN;

    // PA2: alternate-function push-pull output, 50 MHz.
    GPIOA->CRL |= GPIO_CRL_MODE2;
    GPIOA->CRL |= GPIO_CRL_CNF2_1;
    GPIOA->CRL &= ~GPIO_CRL_CNF2_0;

    AFIO->MAPR &= ~AFIO_MAPR_USART2_REMAP;  // TX stays on PA2

    RCC->APB1ENR |= RCC_APB1ENR_USART2EN;

    USART2->CR1 |= USART_CR1_TE;
    uart_set_baudrate(USART2, Perpher_CLK, Baudrate);
    USART2->CR1 |= USART_CR1_UE;
}

void uart2_write(int ch) {
    while (!(USART2->SR & USART_SR_TXE)) {
    }
    USART2->DR = static_cast<uint32_t>(ch) & 0xFFU;
}

int __io_putchar(int ch) {
    uart2_write(ch);
    return ch;
}

}  // extern "C"
