// The engine on Unicorn 2.0.1 (Debian's libunicorn-dev), in Thumb mode as a
// Cortex-M3. Stores to code-free RAM skip the library's invalidation path
// (core/fast_stores.h), with them the core registers are read from the
// engine's CPU state (core/unicorn_registers.h), and its hooks reach the
// client without the library's walk over every hook (unicorn_engine.cpp),
// unless turned off or not working on the library found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/engine.h"

struct uc_struct;  // Unicorn's uc_engine

namespace tw {

class UnicornRegisters;
class FastStores;

class UnicornEngine final : public Engine {
public:
    // Maps the layout's regions in order, then the peripheral window. With
    // `fast_stores`, the writable region is RAM for the fast path and the
    // smallest read-only executable region lends its bytes to the probe;
    // when the path is unavailable `diag` gets one warning line; likewise
    // for `direct_hooks`, probed on the same region.
    UnicornEngine(EngineClient& client, const EngineLayout& layout, Diagnostics& diag, bool fast_stores,
                  bool direct_hooks = true);
    ~UnicornEngine() override;
    UnicornEngine(const UnicornEngine&) = delete;
    UnicornEngine& operator=(const UnicornEngine&) = delete;

    std::uint32_t reg(Reg r) const override;
    void set_reg(Reg r, std::uint32_t value) override;
    void read_registers(std::span<const Reg> regs, std::span<std::uint32_t> values) const override;
    void write_registers(std::span<const Reg> regs, std::span<const std::uint32_t> values) override;
    bool read(std::uint32_t address, void* out, std::size_t size) const override;
    bool write(std::uint32_t address, const void* bytes, std::size_t size) override;
    Outcome run(std::uint32_t pc) override;
    void stop() override;
    void stop_before_block(std::uint32_t address) override;
    void stop_at(std::uint32_t pc) override { stop_before_block(pc); }
    void set_stop_addresses(const std::vector<std::uint32_t>& addresses) override;
    void drop_translations(std::uint32_t start, std::uint32_t end) override;
    Hook hook_code(CodeHook why, std::uint32_t start, std::uint32_t end) override;
    Hook watch_memory(std::uint32_t first, std::uint32_t last) override;
    void remove_hook(Hook hook) override;

    // Whether the hooks are dispatched directly (probed, not turned off).
    bool direct_hooks() const { return direct_; }
    // The library's hook helper, for this engine if `uc` is its own: true
    // when it did what the library would have (unicorn_engine.cpp).
    [[gnu::always_inline]] inline bool dispatch_hook(const void* uc, std::int32_t size, std::uint32_t index,
                                                     std::int64_t address);

    // The fast store path, or null when off or unavailable.
    const FastStores* fast_stores() const { return fast_stores_.get(); }
    // Whether r0-r14 are read from the engine's CPU state directly (found
    // with the fast stores' CPU object; core/unicorn_registers.h).
    bool direct_registers() const { return registers_ != nullptr; }

private:
    // The library's callbacks (unicorn_engine.cpp), with this engine as
    // their user pointer.
    struct Callbacks;
    void check(int err, const char* what) const;
    // Empty if direct dispatch works on this library; else why not.
    std::string probe_direct_hooks(const EngineRegion& scratch);

    EngineClient& client_;
    uc_struct* uc_ = nullptr;
    std::uint32_t peripheral_base_ = 0;
    std::uint32_t system_base_ = 0;
    // The layout's further windows: each callback's user pointer is one.
    struct Window {
        UnicornEngine* engine;
        std::uint32_t base;
    };
    std::vector<std::unique_ptr<Window>> windows_;
    std::unique_ptr<FastStores> fast_stores_;
    std::unique_ptr<UnicornRegisters> registers_;
    // The block a stop came in front of: the PC goes back on it (the
    // library, with any code hook in place, may leave it on the block
    // before).
    std::optional<std::uint32_t> stopped_at_block_;
    bool direct_ = false;
    std::uint32_t code_kind_ = 0;                // the helper's kind for code hooks, from the probe
    bool stop_requested_ = false;                // in this run
    std::vector<Hook> other_code_hooks_;         // code hooks that do more than report exact PCs
    std::vector<std::uint32_t> stop_addresses_;  // sorted
};

}  // namespace tw
