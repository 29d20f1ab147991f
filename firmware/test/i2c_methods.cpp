// Linked into a test image only: small polled I2C1 master drivers written
// from the reference manual's procedures (the 1-byte, 2-byte and N-byte
// receivers, and event checks that read SR1 and SR2 together), for the
// tests to call one by one. Each returns 0 on success or a negative step
// code, and every wait is bounded.
#include <stdint.h>

#include "stm32f1xx.h"

namespace {

constexpr uint32_t kPolls = 5000;

enum Step : int {
    kOk = 0,
    kBusBusy = -1,
    kNoStart = -2,
    kAddressNack = -3,
    kNoAddress = -4,
    kNoTxe = -5,
    kNoBtf = -6,
    kNoRxne = -7,
    kDataNack = -8,
    kNoStop = -9,
    kReceivedWhileAddrSet = -10,
    kAddrLost = -11,
    kBadLength = -12,
};

// Events as one value, SR2 in the upper half and SR1 in the lower.
constexpr uint32_t kSr2Master = (I2C_SR2_BUSY | I2C_SR2_MSL) << 16;
constexpr uint32_t kMasterModeSelect = kSr2Master | I2C_SR1_SB;                                         // EV5
constexpr uint32_t kTransmitterSelected = kSr2Master | I2C_SR2_TRA << 16 | I2C_SR1_ADDR | I2C_SR1_TXE;  // EV6
constexpr uint32_t kReceiverSelected = kSr2Master | I2C_SR1_ADDR;                                       // EV6
constexpr uint32_t kByteTransmitting = kSr2Master | I2C_SR2_TRA << 16 | I2C_SR1_TXE;                    // EV8
constexpr uint32_t kByteTransmitted = kByteTransmitting | I2C_SR1_BTF;                                  // EV8_2
constexpr uint32_t kByteReceived = kSr2Master | I2C_SR1_RXNE;                                           // EV7

constexpr uint32_t kSr1ClearedByZero =
    I2C_SR1_BERR | I2C_SR1_ARLO | I2C_SR1_AF | I2C_SR1_OVR | I2C_SR1_PECERR | I2C_SR1_TIMEOUT | I2C_SR1_SMBALERT;

}  // namespace

extern "C" {

// Every event the checks below met, as SR2 << 16 | SR1, for the tests.
uint32_t seen_events[32];
uint32_t seen_event_count;

static void note_event(uint32_t status) {
    if (seen_event_count < sizeof seen_events / sizeof seen_events[0]) seen_events[seen_event_count] = status;
    seen_event_count++;
}

// Reads SR1, then SR2, on every poll until all bits of `event` show, as the
// reference manual's event check does (the SR2 read clears ADDR when the SR1
// read before it returned ADDR set); gives up on an acknowledge failure.
static int wait_event(uint32_t event, int fail) {
    for (uint32_t polls = 0; polls < kPolls; polls++) {
        const uint32_t sr1 = I2C1->SR1;
        const uint32_t sr2 = I2C1->SR2;
        const uint32_t status = sr2 << 16 | sr1;
        if ((status & event) == event) {
            note_event(status);
            return kOk;
        }
        if (sr1 & I2C_SR1_AF) return (event & I2C_SR1_ADDR) ? kAddressNack : kDataNack;
    }
    return fail;
}

// Polls SR1 alone until one of `flags` is set.
static int wait_sr1(uint32_t flags, int fail) {
    for (uint32_t polls = 0; polls < kPolls; polls++) {
        const uint32_t sr1 = I2C1->SR1;
        if (sr1 & flags) return kOk;
        if (sr1 & I2C_SR1_AF) return (flags & I2C_SR1_ADDR) ? kAddressNack : kDataNack;
    }
    return fail;
}

static int wait_bus_free(void) {
    for (uint32_t polls = 0; polls < kPolls; polls++) {
        if (!(I2C1->SR2 & I2C_SR2_BUSY)) return kOk;
    }
    return kBusBusy;
}

// A STOP while master, the acknowledge failure cleared by a store (no SR1
// read), then the bus free again.
static int end_transfer(int result) {
    // CR1 first: a STOP already requested shows there until it is on the
    // lines, and MSL drops with it. Requesting it again could land just after
    // it took effect, and stay pending into the next transfer.
    if (!(I2C1->CR1 & I2C_CR1_STOP) && (I2C1->SR2 & I2C_SR2_MSL)) I2C1->CR1 |= I2C_CR1_STOP;
    I2C1->SR1 = kSr1ClearedByZero & ~I2C_SR1_AF;
    const int freed = wait_bus_free();
    return result != kOk ? result : freed;
}

static int start(void) {
    I2C1->CR1 |= I2C_CR1_START;
    return wait_sr1(I2C_SR1_SB, kNoStart);
}

// START, address for write, the register address, and its byte transmitted.
static int point_at(uint8_t address, uint8_t reg) {
    int r = wait_bus_free();
    if (r == kOk) r = start();
    if (r != kOk) return r;
    I2C1->DR = static_cast<uint32_t>(address << 1);
    r = wait_sr1(I2C_SR1_ADDR, kNoAddress);
    if (r != kOk) return r;
    (void)I2C1->SR2;
    r = wait_sr1(I2C_SR1_TXE, kNoTxe);
    if (r != kOk) return r;
    I2C1->DR = reg;
    return wait_sr1(I2C_SR1_BTF, kNoBtf);
}

// Repeated START and the address for read, up to ADDR set (not cleared).
static int address_for_read(uint8_t address) {
    int r = start();
    if (r != kOk) return r;
    I2C1->DR = static_cast<uint32_t>(address << 1 | 1U);
    return wait_sr1(I2C_SR1_ADDR, kNoAddress);
}

void methods_init(void) {
    RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;
    RCC->APB2ENR |= RCC_APB2ENR_AFIOEN;
    RCC->APB1ENR |= RCC_APB1ENR_I2C1EN;
    // PB6 and PB7: alternate-function open-drain outputs.
    GPIOB->CRL |= GPIO_CRL_MODE6;
    GPIOB->CRL |= GPIO_CRL_CNF6;
    GPIOB->CRL |= GPIO_CRL_MODE7;
    GPIOB->CRL |= GPIO_CRL_CNF7;
    // 8 MHz peripheral clock, 100 kHz standard mode, 1000 ns rise time.
    I2C1->CR2 &= ~I2C_CR2_FREQ;
    I2C1->CR2 |= 8U;
    I2C1->CCR &= ~I2C_CCR_CCR;
    I2C1->CCR |= 40U;
    I2C1->TRISE = 9U;
    I2C1->CR1 |= I2C_CR1_PE;
}

// Write by events: EV5, EV6, EV8_1 (register), EV8 per data byte, EV8_2, STOP.
int write_by_events(uint8_t address, uint8_t reg, const uint8_t* data, uint32_t length) {
    seen_event_count = 0;
    int r = wait_bus_free();
    if (r != kOk) return r;
    I2C1->CR1 |= I2C_CR1_START;
    r = wait_event(kMasterModeSelect, kNoStart);
    if (r != kOk) return end_transfer(r);
    I2C1->DR = static_cast<uint32_t>(address << 1);
    r = wait_event(kTransmitterSelected, kNoAddress);
    if (r != kOk) return end_transfer(r);
    I2C1->DR = reg;
    for (uint32_t i = 0; i < length; i++) {
        r = wait_event(kByteTransmitting, kNoTxe);
        if (r != kOk) return end_transfer(r);
        I2C1->DR = data[i];
    }
    r = wait_event(kByteTransmitted, kNoBtf);
    return end_transfer(r);
}

// Register read by events: the pointer written (EV5, EV6, EV8_2), then a
// repeated START, EV5, EV6 for the receiver and EV7 per byte but the last;
// ACK cleared and STOP requested once the last byte is the one coming in.
int read_by_events(uint8_t address, uint8_t reg, uint8_t* out, uint32_t length) {
    seen_event_count = 0;
    if (length < 2U) return kBadLength;
    int r = wait_bus_free();
    if (r != kOk) return r;
    I2C1->CR1 |= I2C_CR1_ACK;
    I2C1->CR1 |= I2C_CR1_START;
    r = wait_event(kMasterModeSelect, kNoStart);
    if (r != kOk) return end_transfer(r);
    I2C1->DR = static_cast<uint32_t>(address << 1);
    r = wait_event(kTransmitterSelected, kNoAddress);
    if (r != kOk) return end_transfer(r);
    I2C1->DR = reg;
    r = wait_event(kByteTransmitted, kNoBtf);
    if (r != kOk) return end_transfer(r);
    I2C1->CR1 |= I2C_CR1_START;
    r = wait_event(kMasterModeSelect, kNoStart);
    if (r != kOk) return end_transfer(r);
    I2C1->DR = static_cast<uint32_t>(address << 1 | 1U);
    r = wait_event(kReceiverSelected, kNoAddress);
    if (r != kOk) return end_transfer(r);
    for (uint32_t left = length; left > 1U; left--) {
        r = wait_event(kByteReceived, kNoRxne);
        if (r != kOk) return end_transfer(r);
        *out++ = static_cast<uint8_t>(I2C1->DR);
    }
    I2C1->CR1 &= ~I2C_CR1_ACK;
    I2C1->CR1 |= I2C_CR1_STOP;
    // The STOP follows the last byte within half a clock period, so BUSY and
    // MSL may be gone by the time it is seen: RXNE alone.
    r = wait_sr1(I2C_SR1_RXNE, kNoRxne);
    if (r != kOk) return end_transfer(r);
    *out = static_cast<uint8_t>(I2C1->DR);
    return end_transfer(kOk);
}

// The 1-byte receiver: ACK cleared while ADDR is set, ADDR cleared, STOP,
// then the byte once RXNE is set.
int read_one(uint8_t address, uint8_t reg, uint8_t* out) {
    int r = point_at(address, reg);
    I2C1->CR1 |= I2C_CR1_ACK;  // as a driver that acknowledges by default
    if (r == kOk) r = address_for_read(address);
    if (r != kOk) return end_transfer(r);
    I2C1->CR1 &= ~I2C_CR1_ACK;
    (void)I2C1->SR2;  // after the SR1 read that saw ADDR: clears it
    I2C1->CR1 |= I2C_CR1_STOP;
    r = wait_sr1(I2C_SR1_RXNE, kNoRxne);
    if (r != kOk) return end_transfer(r);
    *out = static_cast<uint8_t>(I2C1->DR);
    return end_transfer(kOk);
}

// The 2-byte receiver: ACK set while the address goes out; ACK cleared and
// POS set before ADDR is cleared (order 0) or right after (order 1); then
// BTF (byte 1 in DR, byte 2 in the shift register), STOP, two DR reads.
int read_two(uint8_t address, uint8_t reg, uint8_t* out, uint32_t order) {
    int r = point_at(address, reg);
    if (r != kOk) return end_transfer(r);
    I2C1->CR1 |= I2C_CR1_ACK;
    r = address_for_read(address);
    if (r != kOk) return end_transfer(r);
    if (order == 0U) {
        I2C1->CR1 &= ~I2C_CR1_ACK;
        I2C1->CR1 |= I2C_CR1_POS;
        (void)I2C1->SR1;
        (void)I2C1->SR2;
    } else {
        (void)I2C1->SR2;
        I2C1->CR1 |= I2C_CR1_POS;
        I2C1->CR1 &= ~I2C_CR1_ACK;
    }
    r = wait_sr1(I2C_SR1_BTF, kNoBtf);
    if (r == kOk) {
        I2C1->CR1 |= I2C_CR1_STOP;
        out[0] = static_cast<uint8_t>(I2C1->DR);
        out[1] = static_cast<uint8_t>(I2C1->DR);
    }
    I2C1->CR1 &= ~I2C_CR1_POS;
    return end_transfer(r);
}

// The N-byte receiver (N > 2): bytes taken at RXNE until three are left;
// then BTF, ACK cleared, byte N-2 read; BTF, STOP, bytes N-1 and N read.
int read_n(uint8_t address, uint8_t reg, uint8_t* out, uint32_t length) {
    if (length < 3U) return kBadLength;
    int r = point_at(address, reg);
    if (r != kOk) return end_transfer(r);
    I2C1->CR1 |= I2C_CR1_ACK;
    r = address_for_read(address);
    if (r != kOk) return end_transfer(r);
    (void)I2C1->SR2;
    for (uint32_t left = length; left > 3U; left--) {
        r = wait_sr1(I2C_SR1_RXNE, kNoRxne);
        if (r != kOk) return end_transfer(r);
        *out++ = static_cast<uint8_t>(I2C1->DR);
    }
    r = wait_sr1(I2C_SR1_BTF, kNoBtf);
    if (r != kOk) return end_transfer(r);
    I2C1->CR1 &= ~I2C_CR1_ACK;
    *out++ = static_cast<uint8_t>(I2C1->DR);
    r = wait_sr1(I2C_SR1_BTF, kNoBtf);
    if (r != kOk) return end_transfer(r);
    I2C1->CR1 |= I2C_CR1_STOP;
    *out++ = static_cast<uint8_t>(I2C1->DR);
    r = wait_sr1(I2C_SR1_RXNE, kNoRxne);
    if (r != kOk) return end_transfer(r);
    *out = static_cast<uint8_t>(I2C1->DR);
    return end_transfer(kOk);
}

// A read whose driver never clears ADDR: the clock stays stretched, so no
// byte may arrive however long it waits, and ADDR stays set through all
// its SR1 reads. Then STOP, and ADDR cleared the usual way.
int read_left_with_addr(uint8_t address) {
    int r = wait_bus_free();
    if (r == kOk) r = address_for_read(address);
    if (r != kOk) return end_transfer(r);
    if (wait_sr1(I2C_SR1_RXNE, kNoRxne) == kOk) return end_transfer(kReceivedWhileAddrSet);
    if (!(I2C1->SR1 & I2C_SR1_ADDR)) return end_transfer(kAddrLost);
    I2C1->CR1 |= I2C_CR1_STOP;
    r = wait_bus_free();
    (void)I2C1->SR1;
    (void)I2C1->SR2;
    return r;
}

int main(void) {
    methods_init();
    for (;;) {
    }
}

}  // extern "C"
