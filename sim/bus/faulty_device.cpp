/*
 * Numbers each byte of a transfer, 0 for the address and 1 upward for written bytes, and checks it
 * against the rules before the wrapped device hears of it; each refusal is recorded in its rule,
 * where rule_ended reads it.
 */
#include "bus/faulty_device.h"

namespace tw {

FaultyDevice::FaultyDevice(const Scheduler& time, std::shared_ptr<I2cDevice> inner)
    : time_(time), inner_(std::move(inner)) {}

std::size_t FaultyDevice::nack_address(Cycles from, Cycles to, std::optional<unsigned> tries) {
    rules_.push_back({.byte = 0, .from = from, .to = to, .tries = tries});
    // Rules are only appended, so an index stays valid.
    return rules_.size() - 1;
}

std::size_t FaultyDevice::nack_data(unsigned byte, Cycles from, Cycles to, std::optional<unsigned> tries) {
    rules_.push_back({.byte = byte, .from = from, .to = to, .tries = tries});
    return rules_.size() - 1;
}

Cycles FaultyDevice::rule_ended(std::size_t index) const {
    const Rule& rule = rules_.at(index);
    // With 2 tries, refused at 100 and 250, this gives kNever until the second refusal, then 250.
    if (rule.tries) return rule.refused == *rule.tries ? rule.last_refusal : kNever;
    return rule.to;
}

// Every rule that applies counts the occasion, so two rules on one byte
// each use a try.
bool FaultyDevice::refuses(unsigned byte) {
    const Cycles now = time_.now();
    bool refused = false;
    for (Rule& rule : rules_) {
        if (rule.byte != byte || now < rule.from || now >= rule.to) continue;
        if (rule.tries && rule.refused == *rule.tries) continue;
        ++rule.refused;
        rule.last_refusal = now;
        refused = true;
    }
    return refused;
}

bool FaultyDevice::on_address(bool read) {
    written_ = 0;
    if (refuses(0)) return false;
    return inner_->on_address(read);
}

bool FaultyDevice::on_write(std::uint8_t byte) {
    ++written_;
    // A refused byte still counts: after byte 1 is refused, the next write before a new address is
    // byte 2.
    if (refuses(written_)) return false;
    return inner_->on_write(byte);
}

}  // namespace tw
