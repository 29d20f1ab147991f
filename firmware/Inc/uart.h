/* USART2 console: transmit only, on PA2, 115200 baud from the 8 MHz clock. */
#ifndef UART_H_
#define UART_H_

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

void uart2_init(void);
void uart2_write(int ch);
int __io_putchar(int ch);

#ifdef __cplusplus
}
#endif

#endif /* UART_H_ */
