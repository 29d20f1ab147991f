// Linked into a test image only: a main that says hello, then loads from an
// address where nothing answers.
#include <stdint.h>

#include "uart.h"

extern "C" int main(void) {
    uart2_init();
    printf("about to fault\r\n");
    return static_cast<int>(*reinterpret_cast<volatile uint32_t*>(0x60000000));
}
