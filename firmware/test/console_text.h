// Linked into test images only: text and numbers on the console, a byte at
// a time through the product's USART2 driver.
#pragma once

#include <stdint.h>

#include "uart.h"

namespace test_console {

inline void write_text(const char* s) {
    while (*s != 0) uart2_write(*s++);
}

inline void write_number(uint32_t n) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) uart2_write(digits[--count]);
}

// "label" then n in decimal, then a line end.
inline void write_line(const char* label, uint32_t n) {
    write_text(label);
    write_number(n);
    uart2_write('\n');
}

}  // namespace test_console
