/*
 * Compiles a register table into a lookup by word offset and one mask per access kind, so that a
 * CPU access costs an index and a few bit operations. by_word_ gives a slot, and compiled_ and
 * values_ are parallel arrays indexed by it. Reads and writes turn a reserved offset into a
 * report; otherwise they work on the stored value through the masks, report fields the model lacks
 * and call the register's hook. A wrong offset from the model itself throws instead.
 */
#include "core/registers.h"

#include <stdexcept>

#include "core/format.h"

namespace tw {

// Keeps pointers to the table's rows, so the table must outlive the register file.
RegisterFile::RegisterFile(const std::string& block, std::uint32_t size, std::span<const Register> table,
                           Diagnostics& diag, std::uint32_t base)
    : block_(block), base_(base), diag_(diag), by_word_(size / 4, -1) {
    for (const Register& reg : table) {
        // The order of the tests matters: by_word_ is indexed only once the offset is known to be
        // aligned and inside the block.
        if (reg.offset % 4 != 0 || reg.offset >= size || by_word_[reg.offset / 4] >= 0)
            throw std::logic_error(block + ": register " + std::string(reg.name) + " at a bad or repeated offset");
        // The slot is the count before the push, so compiled_ and values_ must each grow by one
        // per register to stay in step.
        by_word_[reg.offset / 4] = static_cast<std::int16_t>(compiled_.size());
        std::uint32_t unmodelled = 0;
        bool read_unmodelled = false;
        for (const Field& f : reg.fields) {
            if (f.unmodelled) unmodelled |= f.mask();
            if (f.read_unmodelled) read_unmodelled = true;
        }
        compiled_.push_back({&reg,
                             reg.bits(Access::rw),
                             reg.bits(Access::rc_w0),
                             reg.bits(Access::rc_w1),
                             reg.bits(Access::rc_r),
                             reg.bits(Access::w),
                             unmodelled,
                             read_unmodelled,
                             {},
                             {}});
        values_.push_back(reg.reset);
    }
}

void RegisterFile::no_register(std::uint32_t offset) const {
    throw std::logic_error(block_ + ": no register at offset " + hex(offset));
}

const Register* RegisterFile::find(std::uint32_t offset) const {
    const std::size_t word = offset / 4;
    if (word >= by_word_.size() || by_word_[word] < 0) return nullptr;
    return compiled_[static_cast<std::size_t>(by_word_[word])].reg;
}

void RegisterFile::reset() {
    for (std::size_t i = 0; i < compiled_.size(); ++i) values_[i] = compiled_[i].reg->reset;
}

// The division drops the low two bits, so offset 6 finds word 1 just as offset 4 does, where
// slot() would throw.
std::int16_t RegisterFile::slot_or_reserved(std::uint32_t offset) const {
    const std::size_t word = offset / 4;
    return word < by_word_.size() ? by_word_[word] : std::int16_t{-1};
}

std::uint32_t RegisterFile::peek(std::uint32_t offset) const {
    const std::int16_t s = slot_or_reserved(offset);
    if (s < 0) return 0;
    const auto i = static_cast<std::size_t>(s);
    return values_[i] & ~compiled_[i].write_only;
}

std::uint32_t RegisterFile::read(std::uint32_t offset) {
    const std::int16_t s = slot_or_reserved(offset);
    if (s < 0) {
        reserved(offset, false);
        return 0;
    }
    const auto i = static_cast<std::size_t>(s);
    const Compiled& c = compiled_[i];
    std::uint32_t value = values_[i] & ~c.write_only;
    if (c.read_unmodelled) report_unmodelled_read(c);
    // The hook runs while the rc_r flags are still set. The clearing then works on values_ again,
    // not on a copy, so other bits the hook changed there survive.
    if (c.on_read) value = c.on_read(value);
    values_[i] &= ~c.rc_r;
    return value;
}

void RegisterFile::write(std::uint32_t offset, std::uint32_t value) {
    const std::int16_t s = slot_or_reserved(offset);
    if (s < 0) {
        reserved(offset, true);
        return;
    }
    const auto i = static_cast<std::size_t>(s);
    const Compiled& c = compiled_[i];
    const std::uint32_t before = values_[i];
    // Write-only bits are stored too, for get() to see. With rw 0x0F, rc_w0 0x10 and rc_w1 0x20,
    // writing 0x3A over 0x35 gives 0x1A: the low four bits are replaced, bit 4 stays because a 1
    // was written, and bit 5 is cleared.
    const std::uint32_t settable = c.rw | c.write_only;
    // rc_w0 bits: a 0 clears, a 1 leaves the bit as it is; rc_w1 the other way round.
    const std::uint32_t after = (before & ~settable & ~(c.rc_w0 & ~value) & ~(c.rc_w1 & value)) | (value & settable);
    values_[i] = after;
    if ((before ^ after) & c.unmodelled) report_unmodelled(c, before, after);
    // Read-only fields have not taken the written bits, so the raw value is how a hook gets to see
    // them.
    if (c.on_write) c.on_write(value, before);
}

void RegisterFile::reserved(std::uint32_t offset, bool write) {
    const std::string what = block_ + ": " + (write ? "write to" : "read from") + " reserved offset " + hex(offset);
    diag_.unmodelled(block_ + (write ? ":reserved-write:" : ":reserved-read:") + hex(offset),
                     what + (write ? " (ignored)" : " (reads 0)"), what, "the model has no register there");
}

void RegisterFile::report_unmodelled(const Compiled& c, std::uint32_t before, std::uint32_t after) {
    for (const Field& f : c.reg->fields) {
        if (!f.unmodelled || !((before ^ after) & f.mask())) continue;
        const std::uint32_t value = (after & f.mask()) >> f.lsb;
        // Going back to the reset value is not reported: with a reset value of 0, a change from 0
        // to 1 is, one from 1 to 0 is not.
        if (value == ((c.reg->reset & f.mask()) >> f.lsb)) continue;
        const std::string where = std::string(c.reg->name) + "." + std::string(f.name);
        diag_.unmodelled(block_ + ":unmodelled:" + where,
                         block_ + ": " + where + " = " + hex(value) + " is not modelled: " + f.unmodelled,
                         block_ + ": write of " + hex(value) + " to " + where + " (offset " + hex(c.reg->offset) + ")",
                         std::string("a field not modelled (") + f.unmodelled + ")");
    }
}

void RegisterFile::report_unmodelled_read(const Compiled& c) {
    for (const Field& f : c.reg->fields) {
        if (!f.read_unmodelled) continue;
        const std::string where = std::string(c.reg->name) + "." + std::string(f.name);
        diag_.unmodelled_read(block_ + ":unmodelled-read:" + where,
                              block_ + ": read of " + where + " (offset " + hex(c.reg->offset) +
                                  (base_ ? ", " + hex(base_ + c.reg->offset) : "") + ")",
                              std::string("a field not modelled (") + f.read_unmodelled + ")");
    }
}

}  // namespace tw
