// A memory-mapped peripheral: a block of 32-bit registers at a base address.
//
// The MMIO bus hands each model word-aligned offsets within its block and
// takes care of clock gating (a block whose clock is off reads 0 and ignores
// writes) and of access tracing, so a model only holds its registers and
// their behaviour in time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

class InterruptLine;

class Peripheral {
public:
    Peripheral(std::string name, std::uint32_t base, std::uint32_t size)
        : name_(std::move(name)), base_(base), size_(size) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }

    // `offset` is word-aligned and below size().
    virtual std::uint32_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
    // The register's value as a read would return it, with none of the
    // read's effects (no flag cleared, no sequence armed, no report): what
    // a debugger's look or a test's check needs.
    virtual std::uint32_t peek(std::uint32_t offset) const = 0;
    // What reading the register now returns, if the model promises that
    // the read returns that value and changes nothing once the read before
    // it returned the same, whatever scheduled events came between (a
    // status register whose read arms a clearing sequence that repeats
    // leave as armed); the promise lasts until the model's next event or a
    // write. None: a read with effects (a data register, a flag a read
    // clears that is set), or not known.
    virtual std::optional<std::uint32_t> repeat_read(std::uint32_t /*offset*/) const { return std::nullopt; }
    // Registers back to their reset values, pending activity dropped.
    virtual void reset() = 0;
    // The block's interrupt request line `index` (the chip's interrupt table
    // says which it is: InterruptDescription::line), null where it has none.
    virtual InterruptLine* interrupt_line(unsigned /*index*/) { return nullptr; }

private:
    std::string name_;
    std::uint32_t base_;
    std::uint32_t size_;
};

}  // namespace tw
