// Linked into a test image only: the clock chip driven with I2C1 never
// enabled, PB6 (SCL) and PB7 (SDA) as open-drain outputs clocked by software.
// Probes an address nobody has, sets 23:59:58, then reads seconds, minutes
// and hours every half second or so and prints them as the chip holds them.
#include <stdint.h>
#include <stdio.h>

#include "stm32f1xx.h"
#include "uart.h"

namespace {

constexpr uint8_t kRtc = 0x68;
constexpr uint8_t kNobody = 0x50;

// About 5 us a half period at 8 MHz: 100 kHz or slower.
void half_period() {
    for (volatile int i = 0; i < 4; i++) {
    }
}

void scl_low() {
    GPIOB->BRR = GPIO_BRR_BR6;
}
void sda_low() {
    GPIOB->BRR = GPIO_BRR_BR7;
}
void sda_release() {
    GPIOB->BSRR = GPIO_BSRR_BS7;
}
bool sda_high() {
    return (GPIOB->IDR & GPIO_IDR_IDR7) != 0U;
}

// Lets SCL go and waits, bounded, for a slave that stretches the clock.
void scl_release() {
    GPIOB->BSRR = GPIO_BSRR_BS6;
    for (uint32_t polls = 0; polls < 100U && !(GPIOB->IDR & GPIO_IDR_IDR6); polls++) {
    }
}

void start() {
    sda_release();
    scl_release();
    half_period();
    sda_low();
    half_period();
    scl_low();
}

void stop() {
    sda_low();
    half_period();
    scl_release();
    half_period();
    sda_release();
    half_period();
}

// One bit: SDA set while SCL is low, sampled while it is high.
bool clock_bit(bool one) {
    if (one)
        sda_release();
    else
        sda_low();
    half_period();
    scl_release();
    half_period();
    const bool level = sda_high();
    scl_low();
    return level;
}

// Returns the slave's acknowledge.
bool send(uint8_t byte) {
    for (int bit = 7; bit >= 0; bit--) clock_bit(((byte >> bit) & 1U) != 0U);
    return !clock_bit(true);
}

uint8_t receive(bool ack) {
    uint8_t byte = 0;
    for (int bit = 0; bit < 8; bit++) byte = static_cast<uint8_t>(byte << 1 | (clock_bit(true) ? 1U : 0U));
    clock_bit(!ack);
    return byte;
}

bool write_registers(uint8_t first, const uint8_t* bytes, uint8_t count) {
    start();
    bool ok = send(static_cast<uint8_t>(kRtc << 1)) && send(first);
    for (uint8_t i = 0; ok && i < count; i++) ok = send(bytes[i]);
    stop();
    return ok;
}

bool read_registers(uint8_t first, uint8_t* bytes, uint8_t count) {
    start();
    bool ok = send(static_cast<uint8_t>(kRtc << 1)) && send(first);
    if (ok) {
        start();  // repeated START
        ok = send(static_cast<uint8_t>(kRtc << 1 | 1U));
        for (uint8_t i = 0; ok && i < count; i++) bytes[i] = receive(i + 1U < count);
    }
    stop();
    return ok;
}

void pins_init() {
    RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;
    // Latches at 1 before the pins become outputs: no edge on the lines.
    GPIOB->ODR |= GPIO_ODR_ODR6;
    GPIOB->ODR |= GPIO_ODR_ODR7;
    // General-purpose open-drain (CNF 01), 50 MHz (MODE 11).
    GPIOB->CRL |= GPIO_CRL_MODE6;
    GPIOB->CRL &= ~GPIO_CRL_CNF6_1;
    GPIOB->CRL |= GPIO_CRL_CNF6_0;
    GPIOB->CRL |= GPIO_CRL_MODE7;
    GPIOB->CRL &= ~GPIO_CRL_CNF7_1;
    GPIOB->CRL |= GPIO_CRL_CNF7_0;
}

}  // namespace

extern "C" int main(void) {
    uart2_init();
    pins_init();

    start();
    const bool answered = send(static_cast<uint8_t>(kNobody << 1));
    stop();
    printf("bitbang: 0x%02x %s\r\n", kNobody, answered ? "answered" : "no answer");

    const uint8_t late[3] = {0x58, 0x59, 0x23};
    if (!write_registers(0, late, 3)) printf("bitbang: set failed\r\n");

    for (;;) {
        uint8_t now[3] = {};
        if (read_registers(0, now, 3))
            printf("bitbang: %02x:%02x:%02x\r\n", now[2], now[1], now[0]);
        else
            printf("bitbang: read failed\r\n");
        for (volatile int32_t i = 0; i < 250000; i++) {
        }
    }
}
