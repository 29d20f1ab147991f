/*
 * Runs a firmware image on a Unicorn engine over plain memory buffers and times how long it takes
 * to print a given number of console lines. The BareEngine constructor lays out memory and takes
 * the start state from the image's vector table; run() then executes until on_write has counted
 * enough lines and stops the engine from inside the callback. PC, line buffer and counters carry
 * over from one run to the next. That lets run_bare warm the engine up first and report only the
 * differences over the second run. Hooks go in before the first run, so a hooked engine pays for
 * them in both.
 */
#include "bare_engine.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip/stm32f103c8.h"
#include "core/cpu.h"
#include "core/fast_stores.h"
#include "core/mmio_bus.h"

namespace tw::bench {
namespace {

// The bench measures the tickwell board's chip.
constexpr MemoryMap kMap(kStm32f103c8);

constexpr std::uint32_t kUsart2Dr = 0x40004404;

// The status registers and their "ready" values.
struct StubRegister {
    std::uint32_t address;
    std::uint32_t value;
};
// The bits add up as 0x01 + 0x02 + 0x04 + 0x40 + 0x80 = 0xC7, so a polling loop on one of these
// flags ends at its first read.
constexpr std::uint32_t kI2cReadySr1 = 0x00C7;   // SB | ADDR | BTF | RXNE | TXE
constexpr std::uint32_t kI2cReadySr2 = 0x0001;   // MSL, BUSY clear
constexpr std::uint32_t kUsartReadySr = 0x00C0;  // TXE | TC
// on_read compares whole addresses, so an entry answers only a read that starts exactly at its
// register.
constexpr StubRegister kStub[] = {
    {0x40021000, 0x03030083},                                 // RCC CR: HSI, HSE and PLL on and ready
    {0x40005414, kI2cReadySr1},  {0x40005418, kI2cReadySr2},  // I2C1
    {0x40005814, kI2cReadySr1},  {0x40005818, kI2cReadySr2},  // I2C2
    {0x40013800, kUsartReadySr}, {0x40004400, kUsartReadySr}, {0x40004800, kUsartReadySr},
};

class BareEngine {
public:
    BareEngine(const ElfImage& image, bool fast_stores)
        : flash_(kMap.flash.size, 0xFF), ram_(kMap.ram.size), scratch_(1024) {
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open the engine");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3");
        // RAM starts as a repeated pattern word, and the segments are copied over it afterwards.
        // The bound i + 3 < size keeps each four-byte copy inside the buffer.
        for (std::size_t i = 0; i + 3 < ram_.size(); i += 4) std::memcpy(&ram_[i], &MemoryMap::kRamPattern, 4);
        for (const auto& seg : image.segments()) {
            if (seg.bytes.empty()) continue;
            const bool in_ram = seg.load_address >= kMap.ram.base;
            auto& mem = in_ram ? ram_ : flash_;
            // A load address below the flash base wraps round: 4 below it gives 0xFFFFFFFC, which
            // the size test then rejects.
            const std::uint32_t offset = seg.load_address - (in_ram ? kMap.ram.base : kMap.flash.base);
            // The first test has to come first: it keeps mem.size() - offset from going below
            // zero.
            if (offset > mem.size() || seg.bytes.size() > mem.size() - offset)
                throw std::runtime_error(image.path() + ": a segment lies outside flash and RAM");
            std::memcpy(&mem[offset], seg.bytes.data(), seg.bytes.size());
        }
        // The engine works directly on these host buffers, so the vectors must not be resized
        // while it is open.
        check(uc_mem_map_ptr(uc_, kMap.flash.base, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
              "map flash");
        // The same buffer is mapped again at address 0, so both addresses show the same bytes.
        check(uc_mem_map_ptr(uc_, 0, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map the alias");
        check(uc_mem_map_ptr(uc_, kMap.ram.base, ram_.size(), UC_PROT_ALL, ram_.data()), "map RAM");
        check(uc_mem_map_ptr(uc_, MemoryMap::kSystemMemoryBase, scratch_.size(), UC_PROT_READ | UC_PROT_EXEC,
                             scratch_.data()),
              "map system memory");
        // Unicorn hands the callbacks an offset from the start of this region, which is why they
        // add the peripheral base back. `this` comes along as their user data.
        check(uc_mmio_map(uc_, kMap.peripherals.base, kMap.peripherals.size, &BareEngine::on_read, this,
                          &BareEngine::on_write, this),
              "map the peripherals");
        if (fast_stores) {
            stores_ = std::make_unique<FastStores>(
                uc_, FastStores::Region{kMap.ram.base, ram_.data(), ram_.size()},
                FastStores::Region{MemoryMap::kSystemMemoryBase, scratch_.data(), scratch_.size()});
            // Missing fast stores do not end the run: the reason goes into the note, and run()
            // then hands Active a null pointer.
            if (!stores_->enabled()) {
                note_ = "fast stores unavailable: " + stores_->unavailable_reason();
                stores_.reset();
            }
        }
        // No reset is carried out here, so the first two words of the vector table are loaded by
        // hand: word 0 is the stack pointer, word 1 the entry point.
        std::uint32_t sp = 0, pc = 0;
        std::memcpy(&sp, &flash_[0], 4);
        std::memcpy(&pc, &flash_[4], 4);
        sp &= ~3u;
        check(uc_reg_write(uc_, UC_ARM_REG_SP, &sp), "set SP");
        // Unicorn takes Thumb state from bit 0 of the start address.
        pc_ = pc | 1u;
    }
    ~BareEngine() { uc_close(uc_); }
    // The callbacks hold this object's address and the destructor closes the engine, so a copy
    // would share a handle that is closed twice.
    BareEngine(const BareEngine&) = delete;
    BareEngine& operator=(const BareEngine&) = delete;

    void hook_blocks() {
        uc_hook hook;
        // A begin of 1 above an end of 0 is Unicorn's way to ask for the whole address space.
        check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&BareEngine::on_block), this, 1, 0),
              "hook blocks");
    }

    void count_instructions() {
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&BareEngine::on_code), this, 1, 0),
              "hook instructions");
    }

    // Runs `passes` more passes from where the last run stopped; returns
    // its wall time.
    double run(std::uint64_t passes) {
        // The target is a running total: after 5 warm-up passes, run(100) stops at 105.
        target_ = passes_ + passes;
        // A stub that left the image looping without a line would hang the
        // bench: give up after a minute of wall time.
        constexpr std::uint64_t kTimeoutUs = 60'000'000;
        const auto start = std::chrono::steady_clock::now();
        uc_err err;
        {
            FastStores::Active active(stores_.get());
            err = uc_emu_start(uc_, pc_, 0, kTimeoutUs, 0);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Unicorn reports a timeout as success, so it gets past this check; the comparison of
        // passes with the target below catches it.
        check(err, "run the image");
        // Stopped at a block's end: the next run goes on from there (in Thumb state).
        std::uint32_t pc = 0;
        check(uc_reg_read(uc_, UC_ARM_REG_PC, &pc), "read the PC");
        pc_ = pc | 1u;
        if (passes_ < target_)
            throw std::runtime_error("the bare engine stopped after " + std::to_string(passes_) + " of " +
                                     std::to_string(target_) + " passes");
        return wall;
    }

    std::uint64_t passes() const { return passes_; }
    std::uint64_t instructions() const { return instructions_; }
    const std::string& note() const { return note_; }

private:
    static void check(uc_err err, const char* what) {
        if (err != UC_ERR_OK)
            throw std::runtime_error(std::string("bare engine: cannot ") + what + ": " + uc_strerror(err));
    }

    static std::uint64_t on_read(uc_engine*, std::uint64_t offset, unsigned, void*) {
        const std::uint64_t address = kMap.peripherals.base + offset;
        for (const auto& r : kStub)
            if (r.address == address) return r.value;
        return 0;
    }

    // Counts the clock monitor's lines ("RTC time is ...", "RTC read failed").
    static void on_write(uc_engine* uc, std::uint64_t offset, unsigned, std::uint64_t value, void* self_ptr) {
        auto* self = static_cast<BareEngine*>(self_ptr);
        if (kMap.peripherals.base + offset != kUsart2Dr) return;
        const char c = static_cast<char>(value & 0xFF);
        if (c == '\n') {
            // Only a line that begins with "RTC " raises the count, as the && stops there for
            // others. The line is cleared in either case, so the next one starts empty.
            if (self->line_.starts_with("RTC ") && ++self->passes_ >= self->target_) uc_emu_stop(uc);
            self->line_.clear();
        } else if (self->line_.size() < 8) {
            // Eight characters are enough for the "RTC " test, and the limit keeps a long line
            // from growing the string.
            self->line_ += c;
        }
    }

    static void on_code(uc_engine*, std::uint64_t, std::uint32_t, void* self_ptr) {
        ++static_cast<BareEngine*>(self_ptr)->instructions_;
    }

    static void on_block(uc_engine*, std::uint64_t, std::uint32_t, void* self_ptr) {
        ++static_cast<BareEngine*>(self_ptr)->blocks_;
    }

    uc_engine* uc_ = nullptr;
    std::vector<std::uint8_t> flash_, ram_, scratch_;
    std::unique_ptr<FastStores> stores_;
    std::uint32_t pc_ = 0;
    std::string line_;
    std::uint64_t passes_ = 0, target_ = 0, instructions_ = 0, blocks_ = 0;
    std::string note_;
};

}  // namespace

Figures run_bare(const ElfImage& image, std::uint64_t warm_up_passes, std::uint64_t passes, bool fast_stores,
                 bool count, bool block_hook) {
    BareEngine engine(image, fast_stores);
    if (count) engine.count_instructions();
    if (block_hook) engine.hook_blocks();
    Figures f;
    if (warm_up_passes > 0) engine.run(warm_up_passes);
    f.warm_up_passes = engine.passes();
    const std::uint64_t instructions_before = engine.instructions();
    // run() throws if the engine fails or falls short, so `ok` is set only after a full timed
    // stretch.
    f.wall_s = engine.run(passes);
    f.passes = engine.passes() - f.warm_up_passes;
    f.instructions = engine.instructions() - instructions_before;
    f.set_note(engine.note());
    f.ok = true;
    return f;
}

}  // namespace tw::bench
