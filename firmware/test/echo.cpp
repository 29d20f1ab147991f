// Linked into a test image only: USART2's receiver as the reference
// manual's character reception describes it (RE set, RXNE polled, DR read),
// each byte received sent back. PA3, USART2's RX, stays a floating input,
// its reset state. "ready" tells that the receiver is on.
#include <stdint.h>

#include "stm32f1xx.h"
#include "uart.h"

extern "C" int main(void) {
    uart2_init();
    USART2->CR1 |= USART_CR1_RE;
    for (const char* s = "ready\r\n"; *s != 0; ++s) uart2_write(*s);
    for (;;) {
        while ((USART2->SR & USART_SR_RXNE) == 0) {
        }
        uart2_write(static_cast<int>(USART2->DR & 0xFFU));
    }
}
