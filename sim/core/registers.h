// Registers as data: a model declares each of its registers once, as the
// reference manual gives it (offset, reset value, fields with their access
// kind), and the register file does what follows from that for every model:
// dispatch by offset, reset, peek, what a write may change, flags cleared by
// writing 0, by writing 1 or by reading, and the reports of reserved offsets and of fields
// the model does not implement.
//
// What a register does beyond its access kinds (a DR write that starts a
// frame, a status read that arms a clearing sequence) is the model's, in a
// hook on that register.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics.h"
#include "core/peripheral.h"

namespace tw {

// The reference manual's access kinds.
enum class Access {
    rw,     // read and written by software
    r,      // read-only: writes leave it alone
    rc_w0,  // read, cleared by writing 0 (writing 1 leaves it)
    rc_w1,  // read, cleared by writing 1 (writing 0 leaves it)
    rc_r,   // read, cleared by the read itself
    w,      // write-only: reads return 0
};

struct Field {
    std::string_view name;
    unsigned lsb = 0;
    unsigned width = 1;
    Access access = Access::rw;
    // Non-null for a field whose function the model does not implement: why,
    // or what happens instead. Writing it a value other than its reset value
    // is reported once.
    const char* unmodelled = nullptr;
    // Non-null for a field whose value a read does not give as the chip
    // would, whatever was written before: what it reads instead. A read of
    // its register by the core is reported under --strict (nothing without it).
    const char* read_unmodelled = nullptr;

    constexpr std::uint32_t mask() const { return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lsb; }
};

// A register's fields as a fixed-size list, so that a whole table can be a
// constexpr array written as the manual lays it out.
struct FieldList {
    static constexpr std::size_t kMax = 20;
    std::array<Field, kMax> items{};
    std::size_t count = 0;

    constexpr FieldList() = default;
    constexpr FieldList(std::initializer_list<Field> fields) {
        for (const Field& f : fields) items[count++] = f;
    }
    constexpr const Field* begin() const { return items.data(); }
    constexpr const Field* end() const { return items.data() + count; }
};

struct Register {
    std::string_view name;
    std::uint32_t offset;
    std::uint32_t reset;
    FieldList fields;

    // Bits of the given access kind.
    constexpr std::uint32_t bits(Access access) const {
        std::uint32_t m = 0;
        for (const Field& f : fields)
            if (f.access == access) m |= f.mask();
        return m;
    }
    constexpr const Field* field(std::string_view field_name) const {
        for (const Field& f : fields)
            if (f.name == field_name) return &f;
        return nullptr;
    }
};

// The mask of a named field in a table: lets a model's bit constants be
// checked against its table at compile time. 0 when there is no such field.
constexpr std::uint32_t field_mask(std::span<const Register> table, std::uint32_t offset, std::string_view field) {
    for (const Register& reg : table)
        if (reg.offset == offset)
            if (const Field* f = reg.field(field)) return f->mask();
    return 0;
}

// The registers of one block, their values, and their per-register hooks.
class RegisterFile {
public:
    // After a write has changed the stored value by the access kinds:
    // `written` is what the CPU wrote, `before` the value it replaced.
    using WriteHook = std::function<void(std::uint32_t written, std::uint32_t before)>;
    // At a CPU read: given the stored value (write-only bits already 0),
    // returns what the CPU sees, and may have effects. Not called by peek.
    using ReadHook = std::function<std::uint32_t(std::uint32_t value)>;

    // `block` names the owner in reports; `size` is the block's length and
    // `base` its address, which the reports give beside each offset.
    RegisterFile(const std::string& block, std::uint32_t size, std::span<const Register> table, Diagnostics& diag,
                 std::uint32_t base = 0);

    // The CPU's accesses (word-aligned offsets below the block size).
    std::uint32_t read(std::uint32_t offset);
    void write(std::uint32_t offset, std::uint32_t value);
    // What a read would return, with no effect and no report.
    std::uint32_t peek(std::uint32_t offset) const;
    // Every register to its reset value (hooks are not called).
    void reset();

    // The hardware's side: the stored value, and changes to it that no
    // access rule limits (a flag set by an event).
    std::uint32_t get(std::uint32_t offset) const { return values_[slot(offset)]; }
    void set(std::uint32_t offset, std::uint32_t value) { values_[slot(offset)] = value; }
    void set_bits(std::uint32_t offset, std::uint32_t mask) { values_[slot(offset)] |= mask; }
    void clear_bits(std::uint32_t offset, std::uint32_t mask) { values_[slot(offset)] &= ~mask; }
    bool any(std::uint32_t offset, std::uint32_t mask) const { return (get(offset) & mask) != 0; }

    void on_write(std::uint32_t offset, WriteHook hook) { compiled_[slot(offset)].on_write = std::move(hook); }
    void on_read(std::uint32_t offset, ReadHook hook) { compiled_[slot(offset)].on_read = std::move(hook); }

    const Register* find(std::uint32_t offset) const;

private:
    struct Compiled {
        const Register* reg;
        std::uint32_t rw, rc_w0, rc_w1, rc_r, write_only, unmodelled;
        bool read_unmodelled;
        WriteHook on_write;
        ReadHook on_read;
    };
    // Index into values_ and compiled_; throws std::logic_error for an
    // offset the table lacks (a model's own mistake, not the firmware's).
    std::size_t slot(std::uint32_t offset) const {
        const std::size_t word = offset / 4;
        if (offset % 4 != 0 || word >= by_word_.size() || by_word_[word] < 0) no_register(offset);
        return static_cast<std::size_t>(by_word_[word]);
    }
    [[noreturn]] void no_register(std::uint32_t offset) const;
    // The slot of a CPU access, -1 for a reserved offset (or one past the block).
    std::int16_t slot_or_reserved(std::uint32_t offset) const;
    void reserved(std::uint32_t offset, bool write);
    void report_unmodelled(const Compiled& c, std::uint32_t before, std::uint32_t after);
    void report_unmodelled_read(const Compiled& c);

    std::string block_;
    std::uint32_t base_;
    Diagnostics& diag_;
    std::vector<Compiled> compiled_;
    std::vector<std::uint32_t> values_;
    std::vector<std::int16_t> by_word_;  // word offset -> slot, -1 when reserved
};

// One register of a file under a name of the model's, for behaviour that
// tests and changes a register at every step: it reads as the stored value
// (RegisterFile::get) and takes assignments and bit operations from the
// hardware's side (RegisterFile::set), so `sr1_ |= kSr1Addr` says what the
// chip does. `Value` narrows what it reads as, for a data register that
// holds a byte.
template <class Value = std::uint32_t>
class RegisterRef {
public:
    RegisterRef(RegisterFile& file, std::uint32_t offset) : file_(file), offset_(offset) {}
    RegisterRef(const RegisterRef&) = delete;
    RegisterRef& operator=(const RegisterRef&) = delete;

    operator Value() const { return static_cast<Value>(file_.get(offset_)); }
    RegisterRef& operator=(std::uint32_t value) {
        file_.set(offset_, value);
        return *this;
    }
    RegisterRef& operator|=(std::uint32_t mask) {
        file_.set_bits(offset_, mask);
        return *this;
    }
    RegisterRef& operator&=(std::uint32_t mask) {
        file_.set(offset_, file_.get(offset_) & mask);
        return *this;
    }

private:
    RegisterFile& file_;
    std::uint32_t offset_;
};

// A peripheral whose registers are a table: read, write, peek and reset come
// from the register file; the model adds hooks and its hidden state.
class RegisterBlock : public Peripheral {
public:
    RegisterBlock(std::string name, std::uint32_t base, std::uint32_t size, std::span<const Register> table,
                  Diagnostics& diag)
        : Peripheral(std::move(name), base, size), regs_(this->name(), size, table, diag, base) {}

    std::uint32_t read(std::uint32_t offset) override { return regs_.read(offset); }
    void write(std::uint32_t offset, std::uint32_t value) override { regs_.write(offset, value); }
    std::uint32_t peek(std::uint32_t offset) const override { return regs_.peek(offset); }
    void reset() override {
        regs_.reset();
        reset_state();
    }

    const RegisterFile& registers() const { return regs_; }

protected:
    // The model's state beyond its registers, back to reset (pending
    // events dropped). Called after the registers took their reset values.
    virtual void reset_state() {}

    RegisterFile regs_;
};

}  // namespace tw
