// I2C1 as a polled standard-mode master: set-up, the bus scan, and
// register-addressed transfers.
//
// No wait is unbounded: each flag is polled at most I2C_TIMEOUT_POLLS times,
// so a held bus or a vanished device costs a few milliseconds and a failed
// transfer, never a hang. The longest wait that can succeed, one byte with
// its acknowledge at 100 kHz, is 90 us: far inside the bound.
#include "i2c.h"

#include <stdio.h>

#include "stm32f1xx.h"

#define I2C_TIMEOUT_POLLS 1000U  // 1.6 ms (-Os) to 4 ms (-O0) on the 8 MHz clock

// Bus recovery: at most nine clocks (a slave transmitter that lost track of
// the master lets SDA go within the rest of its byte and the acknowledge
// bit), each half period a short fixed wait, and SCL, once let go, waited
// for a bounded time in case a slave stretches it.
#define I2C_RECOVERY_CLOCKS 9U
#define I2C_RECOVERY_HALF_PERIOD 4   // loop turns: about 5 us or more
#define I2C_RECOVERY_SCL_POLLS 100U  // 0.2 to 0.5 ms

extern "C" {

// The scan's fixed wait between a probe's STOP request and its presence
// test; the argument is not used. Kept out of line so that the wait is the
// same in every build.
__attribute__((noipa)) static void delay(uint32_t delay) {
    (void)delay;
    for (volatile int i = 0; i < 1000; i++) {
    }
}

// Polls SR1 until one of `flags` is set. Gives up on a time-out, and on an
// acknowledge failure when `stop_on_nack` is set.
static bool wait_sr1(uint32_t flags, bool stop_on_nack) {
    for (uint32_t polls = 0; polls < I2C_TIMEOUT_POLLS; polls++) {
        const uint32_t sr1 = I2C1->SR1;
        if (sr1 & flags) return true;
        if (stop_on_nack && (sr1 & I2C_SR1_AF)) return false;
    }
    return false;
}

static bool wait_bus_free(void) {
    for (uint32_t polls = 0; polls < I2C_TIMEOUT_POLLS; polls++) {
        if (!(I2C1->SR2 & I2C_SR2_BUSY)) return true;
    }
    return false;
}

// The error flags are cleared by writing 0 and kept by writing 1; the other
// SR1 bits ignore writes. A plain store, no read: reading SR1 would arm the
// SR1-then-SR2 and SR1-then-DR sequences that clear ADDR, SB and BTF.
#define I2C_SR1_CLEARED_BY_ZERO \
    (I2C_SR1_BERR | I2C_SR1_ARLO | I2C_SR1_AF | I2C_SR1_OVR | I2C_SR1_PECERR | I2C_SR1_TIMEOUT | I2C_SR1_SMBALERT)

// AF, and BERR and ARLO that a glitch or another master left: a transfer
// that went on past them is done, and the next one starts clean.
static void clear_failure_flags(void) {
    I2C1->SR1 = I2C_SR1_CLEARED_BY_ZERO & ~(I2C_SR1_AF | I2C_SR1_BERR | I2C_SR1_ARLO);
}

static void recovery_half_period(void) {
    for (volatile int i = 0; i < I2C_RECOVERY_HALF_PERIOD; i++) {
    }
}

// Lets SCL go and waits, bounded, until it reads high.
static void release_scl(void) {
    GPIOB->ODR |= GPIO_ODR_ODR6;
    for (uint32_t polls = 0; polls < I2C_RECOVERY_SCL_POLLS; polls++) {
        if (GPIOB->IDR & GPIO_IDR_IDR6) return;
    }
}

// Frees a bus that a slave or a glitch left busy: with I2C1 off, PB6 and PB7
// become open-drain outputs of their own; SCL is clocked by hand until SDA is
// let go, then a START and a STOP (SDA falling, then rising, while SCL is
// high; after one more SCL fall when nine clocks were not enough) tell
// every device the transfer is over. The pins go back to I2C1,
// which is reset (BUSY, BERR and ARLO cleared) and set up again.
static void recover_bus(void) {
    I2C1->CR1 &= ~I2C_CR1_PE;

    // Both lines let go before the pins become outputs: CNF 01 is
    // general-purpose open-drain, MODE stays 11.
    GPIOB->ODR |= GPIO_ODR_ODR6;
    GPIOB->ODR |= GPIO_ODR_ODR7;
    GPIOB->CRL &= ~GPIO_CRL_CNF6_1;
    GPIOB->CRL &= ~GPIO_CRL_CNF7_1;

    for (uint32_t clocks = 0; clocks < I2C_RECOVERY_CLOCKS && !(GPIOB->IDR & GPIO_IDR_IDR7); clocks++) {
        GPIOB->ODR &= ~GPIO_ODR_ODR6;
        recovery_half_period();
        release_scl();
        recovery_half_period();
    }

    if (GPIOB->IDR & GPIO_IDR_IDR7) {
        // SDA let go: a START, then the STOP, with SCL high throughout. A
        // slave that let SDA go for a 1 of its byte gets no SCL fall to put
        // its next bit on SDA, and the START sends every slave back to
        // waiting for an address.
        GPIOB->ODR &= ~GPIO_ODR_ODR7;
        recovery_half_period();
        GPIOB->ODR |= GPIO_ODR_ODR7;
        recovery_half_period();
    } else {
        // Still held after nine clocks: the fall that ends the ninth lets a
        // slave go that waited for it, then the STOP: SDA low while SCL is
        // low, SCL up, then SDA up.
        GPIOB->ODR &= ~GPIO_ODR_ODR6;
        recovery_half_period();
        GPIOB->ODR &= ~GPIO_ODR_ODR7;
        recovery_half_period();
        release_scl();
        recovery_half_period();
        GPIOB->ODR |= GPIO_ODR_ODR7;
        recovery_half_period();
    }

    // Back to alternate-function open-drain.
    GPIOB->CRL |= GPIO_CRL_CNF6_1;
    GPIOB->CRL |= GPIO_CRL_CNF7_1;

    I2C1->CR1 |= I2C_CR1_SWRST;
    I2C1->CR1 &= ~I2C_CR1_SWRST;
    i2c_init();
}

// Ends a failed transfer: free the bus and leave no stale failure behind.
// A STOP requested while I2C1 is not master is not dropped: it stays pending
// and would end the next transfer right after its START. So a START that
// never took effect is withdrawn, and STOP is requested only while master.
// Busy while not master (a line held low, another driver won the bus, a
// glitch, a STOP left pending by the scan on a stuck bus): only a recovery
// frees it.
static bool abort_transfer(void) {
    I2C1->CR1 &= ~I2C_CR1_START;
    // CR1 before SR2: a STOP already requested stays in CR1 until it is on
    // the lines, and MSL drops with it; asking again could come just after.
    const bool stop_requested = (I2C1->CR1 & I2C_CR1_STOP) != 0U;
    const uint32_t sr2 = I2C1->SR2;
    if (sr2 & I2C_SR2_MSL) {
        if (!stop_requested) I2C1->CR1 |= I2C_CR1_STOP;
    } else if (sr2 & I2C_SR2_BUSY) {
        recover_bus();
        return false;
    }
    clear_failure_flags();
    return false;
}

// The bus stayed busy for a whole wait before a transfer: a line stuck, or
// a STOP that never came.
static bool fail_on_busy_bus(void) {
    recover_bus();
    return false;
}

void i2c_init(void) {
    RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;

    // Output latches at 1 first: a pin that becomes an output with ODR 0
    // would pull its line low for a moment, a START and a STOP on the bus.
    GPIOB->ODR |= GPIO_ODR_ODR6;
    GPIOB->ODR |= GPIO_ODR_ODR7;

    // PB6 (SCL) and PB7 (SDA): alternate-function open-drain, 50 MHz.
    GPIOB->CRL |= GPIO_CRL_MODE6;
    GPIOB->CRL |= GPIO_CRL_CNF6;
    GPIOB->CRL |= GPIO_CRL_MODE7;
    GPIOB->CRL |= GPIO_CRL_CNF7;

    RCC->APB2ENR |= RCC_APB2ENR_AFIOEN;
    RCC->APB1ENR |= RCC_APB1ENR_I2C1EN;

    // Timing for an 8 MHz peripheral clock, set while the block is disabled:
    // CCR 40 gives 5 us high and 5 us low (100 kHz), TRISE 9 allows 1000 ns.
    I2C1->CR2 &= ~I2C_CR2_FREQ;
    I2C1->CR2 |= 8U;
    I2C1->TRISE = 9U;
    I2C1->CCR |= 40U;

    I2C1->CR1 |= I2C_CR1_PE;
}

void i2c1_scan_bus(void) {
    for (uint8_t address = 0; address < 128; address++) {
        I2C1->CR1 |= I2C_CR1_START;
        if (!wait_sr1(I2C_SR1_SB, false)) {
            // The bus never became free (a line held low): withdraw the
            // START, and ask for no STOP, which would stay pending while
            // I2C1 is not master. The transfers recover the bus later.
            I2C1->CR1 &= ~I2C_CR1_START;
            continue;
        }
        I2C1->DR = static_cast<uint32_t>(address << 1);
        // Ends once both status registers show something: the address
        // phase done, or a failure flag left by an earlier probe.
        bool answered = false;
        for (uint32_t polls = 0; polls < I2C_TIMEOUT_POLLS; polls++) {
            const uint32_t sr1 = I2C1->SR1;
            const uint32_t sr2 = I2C1->SR2;
            if (sr1 != 0U && sr2 != 0U) {
                answered = true;
                break;
            }
        }
        I2C1->CR1 |= I2C_CR1_STOP;
        delay(100);
        if (answered && (I2C1->SR1 & I2C_SR1_ADDR)) {
            printf("Found I2C device at address 0x%X (hexadecimal), or %d (decimal)\r\n", address, address);
        }
    }
}

// START, then the address byte; true once the device has acknowledged it and
// ADDR has been cleared. An SB still set before the START is asked for would
// be an earlier START's and pass for this one's, sending the address nowhere.
// I2C1 makes no START that software withdrew while another driver held SCL
// low, so on the chip none is left: the check is a guard of one read.
static bool start_and_address(uint8_t address_byte) {
    if (I2C1->SR1 & I2C_SR1_SB) I2C1->DR = 0U;
    I2C1->CR1 |= I2C_CR1_START;
    if (!wait_sr1(I2C_SR1_SB, false)) return false;
    I2C1->DR = address_byte;
    if (!wait_sr1(I2C_SR1_ADDR, true)) return false;
    (void)I2C1->SR2;  // with the SR1 read above, clears ADDR
    return true;
}

// Opens a write to `saddr` and sends the register address `maddr`.
static bool begin_register_access(uint8_t saddr, uint8_t maddr) {
    clear_failure_flags();  // the scan leaves AF set
    if (!start_and_address(static_cast<uint8_t>(saddr << 1))) return false;
    if (!wait_sr1(I2C_SR1_TXE, true)) return false;
    I2C1->DR = maddr;
    return wait_sr1(I2C_SR1_TXE, true);
}

bool i2c1_readMemoryMulti(uint8_t saddr, uint8_t maddr, uint8_t* data, uint8_t length) {
    // The receiver cannot end a read before its first byte: refuse it
    // rather than leave the bus mid-transfer.
    if (length == 0U) return false;
    if (!wait_bus_free()) return fail_on_busy_bus();
    if (!begin_register_access(saddr, maddr)) return abort_transfer();
    // TXE came as the pointer went into the shift register, before its
    // acknowledge: wait for the byte to end. A refused pointer (AF) ends the
    // transfer here, before a read-direction address goes out whose ADDR
    // the abort would leave set for the next transfer to take as its own.
    if (!wait_sr1(I2C_SR1_BTF, true)) return abort_transfer();
    if (!start_and_address(static_cast<uint8_t>((saddr << 1) | 1U))) return abort_transfer();

    I2C1->CR1 |= I2C_CR1_ACK;
    while (length > 0U) {
        if (length == 1U) {
            // The last byte goes unacknowledged, and the STOP follows it.
            I2C1->CR1 &= ~I2C_CR1_ACK;
            I2C1->CR1 |= I2C_CR1_STOP;
            if (!wait_sr1(I2C_SR1_RXNE, false)) return abort_transfer();
            *data++ = static_cast<uint8_t>(I2C1->DR);
            break;
        }
        if (!wait_sr1(I2C_SR1_RXNE, false)) return abort_transfer();
        *data++ = static_cast<uint8_t>(I2C1->DR);
        length--;
    }
    return true;
}

bool i2c1_writeMemoryMulti(uint8_t saddr, uint8_t maddr, const uint8_t* data, uint8_t length) {
    if (!wait_bus_free()) return fail_on_busy_bus();
    if (!begin_register_access(saddr, maddr)) return abort_transfer();
    for (uint8_t i = 0; i < length; i++) {
        I2C1->DR = data[i];
        if (!wait_sr1(I2C_SR1_BTF, true)) return abort_transfer();
    }
    I2C1->CR1 |= I2C_CR1_STOP;
    return true;
}

bool i2c1_MemoryWrite_Byte(uint8_t saddr, uint8_t maddr, uint8_t data) {
    return i2c1_writeMemoryMulti(saddr, maddr, &data, 1U);
}

bool i2c1_readMemoryByte(uint8_t saddr, uint8_t maddr, uint8_t* data) {
    return i2c1_readMemoryMulti(saddr, maddr, data, 1U);
}

bool i2c1_Write_Byte(uint8_t saddr, uint8_t data) {
    if (!wait_bus_free()) return fail_on_busy_bus();
    clear_failure_flags();
    if (!start_and_address(static_cast<uint8_t>(saddr << 1))) return abort_transfer();
    if (!wait_sr1(I2C_SR1_TXE, true)) return abort_transfer();
    I2C1->DR = data;
    if (!wait_sr1(I2C_SR1_BTF, true)) return abort_transfer();
    I2C1->CR1 |= I2C_CR1_STOP;
    return true;
}

bool i2c1_readByte(uint8_t saddr, uint8_t* data) {
    if (!wait_bus_free()) return fail_on_busy_bus();
    clear_failure_flags();
    if (!start_and_address(static_cast<uint8_t>((saddr << 1) | 1U))) return abort_transfer();
    I2C1->CR1 &= ~I2C_CR1_ACK;
    I2C1->CR1 |= I2C_CR1_STOP;
    if (!wait_sr1(I2C_SR1_RXNE, false)) return abort_transfer();
    *data = static_cast<uint8_t>(I2C1->DR);
    return true;
}

}  // extern "C"
