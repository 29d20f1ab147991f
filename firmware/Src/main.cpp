// The clock monitor: scan the bus once, then for ever read the clock chip's
// time, print it, and at second 5 set a new random time.
#include <stdint.h>
#include <stdlib.h>

#include "i2c.h"
#include "uart.h"

extern "C" {

uint8_t rtc_data[3];  // seconds, minutes, hours: raw BCD, then decoded in place

// 10 x high nibble + low nibble, with no digit checked or masked. A function
// of its own in every build, so that it can be called from a debugger.
__attribute__((noipa)) int bcd_to_decimal(uint8_t x) {
    return x - 6 * (x >> 4);
}

// The clock chip holds BCD digits; values here are 0 to 99.
__attribute__((noipa)) uint8_t decimal_to_bcd(uint8_t x) {
    return static_cast<uint8_t>(((x / 10U) << 4) | (x % 10U));
}

int main(void) {
    uart2_init();
    i2c_init();
    i2c1_scan_bus();
    srand(1);

    for (;;) {
        if (i2c1_readMemoryMulti(0x68, 0, rtc_data, 3)) {
            for (uint8_t i = 0; i < 3; i++) {
                rtc_data[i] = static_cast<uint8_t>(bcd_to_decimal(rtc_data[i]));
            }

            if (rtc_data[0] == 5) {
                uint8_t data_s[3];
                data_s[0] = 0;
                data_s[1] = decimal_to_bcd(static_cast<uint8_t>(rand() % 20));
                data_s[2] = decimal_to_bcd(static_cast<uint8_t>(rand() % 10));
                i2c1_writeMemoryMulti(0x68, 0, data_s, 3);
            }

            printf("RTC time is: %d:%d:%d\r\n", rtc_data[2], rtc_data[1], rtc_data[0]);
        } else {
            printf("RTC read failed\r\n");
        }

        // The only pacing: an empty count that no optimiser may drop.
        for (volatile int32_t i = 0; i <= 99999; i++) {
        }
    }
}

}  // extern "C"
