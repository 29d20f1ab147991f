#include "bus/eeprom_24c32.h"

namespace tw {

namespace {

constexpr std::uint16_t kAddressMask = Eeprom24c32::kSize - 1;
constexpr std::uint16_t kPageOffsetMask = Eeprom24c32::kPageSize - 1;

}  // namespace

Eeprom24c32::Eeprom24c32(const Scheduler& time) : time_(time) {
    memory_.fill(0xFF);
}

void Eeprom24c32::on_start() {
    // A START before the STOP aborts a write: the page buffer is dropped.
    page_buffer_.clear();
    expect_ = Expect::Nothing;
    released_ = false;
}

bool Eeprom24c32::on_address(bool read) {
    if (write_cycle_active()) return false;
    expect_ = read ? Expect::Nothing : Expect::AddressHigh;
    return true;
}

bool Eeprom24c32::on_write(std::uint8_t byte) {
    switch (expect_) {
        case Expect::AddressHigh:
            address_high_ = byte;
            expect_ = Expect::AddressLow;
            break;
        case Expect::AddressLow:
            address_ = static_cast<std::uint16_t>(((address_high_ << 8) | byte) & kAddressMask);
            expect_ = Expect::Data;
            break;
        case Expect::Nothing: return false;  // not addressed for writing
        case Expect::Data:
            page_buffer_.push_back({address_, byte});
            // Within a page the counter wraps: the page's start is overwritten.
            address_ = static_cast<std::uint16_t>((address_ & ~kPageOffsetMask) | ((address_ + 1) & kPageOffsetMask));
            break;
    }
    return true;
}

std::uint8_t Eeprom24c32::on_read() {
    if (released_) return 0xFF;  // the line floats high; the counter stays
    const std::uint8_t value = memory_[address_];
    address_ = static_cast<std::uint16_t>((address_ + 1) & kAddressMask);
    return value;
}

void Eeprom24c32::on_master_ack(bool ack) {
    if (!ack) released_ = true;
}

void Eeprom24c32::on_stop() {
    if (!page_buffer_.empty()) {
        for (const auto& pending : page_buffer_) memory_[pending.address] = pending.value;
        page_buffer_.clear();
        busy_until_ = time_.now() + kWriteCycle;
    }
    expect_ = Expect::Nothing;
}

}  // namespace tw
