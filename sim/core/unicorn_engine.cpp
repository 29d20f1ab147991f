#include "core/unicorn_engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>

#include "core/fast_stores.h"

namespace tw {

namespace {

// Unicorn's exception numbers as its interrupt hook reports them.
constexpr std::uint32_t kIntrSwi = 2, kIntrPrefetchAbort = 3, kIntrBkpt = 7;

int uc_reg_id(Reg r) {
    switch (r) {
        case Reg::R0: return UC_ARM_REG_R0;
        case Reg::R1: return UC_ARM_REG_R1;
        case Reg::R2: return UC_ARM_REG_R2;
        case Reg::R3: return UC_ARM_REG_R3;
        case Reg::R4: return UC_ARM_REG_R4;
        case Reg::R5: return UC_ARM_REG_R5;
        case Reg::R6: return UC_ARM_REG_R6;
        case Reg::R7: return UC_ARM_REG_R7;
        case Reg::R8: return UC_ARM_REG_R8;
        case Reg::R9: return UC_ARM_REG_R9;
        case Reg::R10: return UC_ARM_REG_R10;
        case Reg::R11: return UC_ARM_REG_R11;
        case Reg::R12: return UC_ARM_REG_R12;
        case Reg::SP: return UC_ARM_REG_SP;
        case Reg::LR: return UC_ARM_REG_LR;
        case Reg::PC: return UC_ARM_REG_PC;
        case Reg::XPSR: return UC_ARM_REG_XPSR;
        case Reg::MSP: return UC_ARM_REG_MSP;
        case Reg::PSP: return UC_ARM_REG_PSP;
        case Reg::PRIMASK: return UC_ARM_REG_PRIMASK;
        case Reg::BASEPRI: return UC_ARM_REG_BASEPRI;
        case Reg::FAULTMASK: return UC_ARM_REG_FAULTMASK;
        case Reg::CONTROL: return UC_ARM_REG_CONTROL;
    }
    return UC_ARM_REG_INVALID;
}

std::uint32_t uc_prot(unsigned access) {
    std::uint32_t prot = UC_PROT_NONE;
    if (access & EngineRegion::Read) prot |= UC_PROT_READ;
    if (access & EngineRegion::Write) prot |= UC_PROT_WRITE;
    if (access & EngineRegion::Execute) prot |= UC_PROT_EXEC;
    return prot;
}

}  // namespace

struct UnicornEngine::Callbacks {
    // The hot ones, called for every block and every followed instruction,
    // get the client itself as their user pointer: one indirect jump.
    static void block(uc_engine*, std::uint64_t address, std::uint32_t size, void* client) {
        static_cast<EngineClient*>(client)->block_entered(static_cast<std::uint32_t>(address), size);
    }

    template <CodeHook Why>
    static void code(uc_engine*, std::uint64_t address, std::uint32_t, void* client) {
        static_cast<EngineClient*>(client)->instruction(Why, static_cast<std::uint32_t>(address));
    }

    static void memory(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* p) {
        static_cast<UnicornEngine*>(p)->client_.memory_access(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                                              static_cast<unsigned>(size),
                                                              static_cast<std::uint32_t>(value));
    }

    static void interrupt(uc_engine*, std::uint32_t intno, void* p) {
        CoreEvent event = CoreEvent::Unknown;
        switch (intno) {
            case kIntrSwi: event = CoreEvent::Svc; break;
            // An exception return lands here as the fetch from EXC_RETURN.
            case kIntrPrefetchAbort: event = CoreEvent::ExceptionReturn; break;
            case kIntrBkpt: event = CoreEvent::Breakpoint; break;
            default: break;
        }
        static_cast<UnicornEngine*>(p)->client_.core_event(event);
    }

    static bool unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* p) {
        BadAccess a{BadAccess::Read, true, static_cast<std::uint32_t>(address), static_cast<unsigned>(size)};
        switch (type) {
            case UC_MEM_READ_UNMAPPED: break;
            case UC_MEM_WRITE_UNMAPPED: a.op = BadAccess::Write; break;
            case UC_MEM_FETCH_UNMAPPED: a.op = BadAccess::Fetch; break;
            case UC_MEM_READ_PROT: a.unmapped = false; break;
            case UC_MEM_WRITE_PROT: a.op = BadAccess::Write, a.unmapped = false; break;
            case UC_MEM_FETCH_PROT: a.op = BadAccess::Fetch, a.unmapped = false; break;
            default: break;
        }
        static_cast<UnicornEngine*>(p)->client_.bad_access(a);
        return false;  // the access does not go ahead: the engine stops
    }

    static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* p) {
        auto* self = static_cast<UnicornEngine*>(p);
        return self->client_.peripheral_read(self->peripheral_base_ + static_cast<std::uint32_t>(offset), size);
    }

    static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* p) {
        auto* self = static_cast<UnicornEngine*>(p);
        self->client_.peripheral_write(self->peripheral_base_ + static_cast<std::uint32_t>(offset), size,
                                       static_cast<std::uint32_t>(value));
    }
};

UnicornEngine::UnicornEngine(EngineClient& client, const EngineLayout& layout, Diagnostics& diag, bool fast_stores)
    : client_(client), peripheral_base_(layout.peripheral_base) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open the CPU engine");
    // Must be the first call after opening (later calls are refused).
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3 core");
    const EngineRegion* ram = nullptr;
    const EngineRegion* scratch = nullptr;
    for (const EngineRegion& r : layout.regions) {
        check(uc_mem_map_ptr(uc_, r.base, r.size, uc_prot(r.access), r.host), "map memory");
        if ((r.access & EngineRegion::Write) && !ram) ram = &r;
        if ((r.access & EngineRegion::Execute) && !(r.access & EngineRegion::Write) && (!scratch || r.size < scratch->size))
            scratch = &r;
    }
    if (layout.peripheral_size)
        check(uc_mmio_map(uc_, layout.peripheral_base, layout.peripheral_size, &Callbacks::mmio_read, this,
                          &Callbacks::mmio_write, this),
              "map the peripherals");

    // Probed before any hook is in place: the probe's instructions are not the board's.
    if (fast_stores && ram && scratch) {
        fast_stores_ = std::make_unique<FastStores>(uc_, FastStores::Region{ram->base, ram->host, ram->size},
                                                    FastStores::Region{scratch->base, scratch->host, scratch->size});
        if (!fast_stores_->enabled()) {
            diag.once("fast-stores",
                      "warning: RAM stores take the engine's slow path (" + fast_stores_->unavailable_reason() + ")");
            fast_stores_.reset();
        }
    }

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Callbacks::block), &client_, 1, 0),
          "hook blocks");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Callbacks::interrupt), this, 1, 0),
          "hook exceptions");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&Callbacks::unmapped),
                      this, 1, 0),
          "hook bad accesses");
    check(uc_ctl_exits_enable(uc_), "enable exits");
}

UnicornEngine::~UnicornEngine() {
    fast_stores_.reset();  // before the engine goes, so no other engine can be taken for it
    if (uc_) uc_close(uc_);
}

void UnicornEngine::check(int err, const char* what) const {
    if (err != UC_ERR_OK) throw SimError(std::string("cannot ") + what + ": " + uc_strerror(static_cast<uc_err>(err)));
}

std::uint32_t UnicornEngine::reg(Reg r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg_id(r), &v);
    return v;
}

void UnicornEngine::set_reg(Reg r, std::uint32_t value) { uc_reg_write(uc_, uc_reg_id(r), &value); }

void UnicornEngine::read_registers(std::span<const Reg> regs, std::span<std::uint32_t> values) const {
    std::array<int, 24> ids{};
    std::array<void*, 24> out{};
    if (regs.size() > ids.size()) return Engine::read_registers(regs, values);
    for (std::size_t i = 0; i < regs.size(); ++i) {
        ids[i] = uc_reg_id(regs[i]);
        out[i] = &values[i];
    }
    uc_reg_read_batch(uc_, ids.data(), out.data(), static_cast<int>(regs.size()));
}

void UnicornEngine::write_registers(std::span<const Reg> regs, std::span<const std::uint32_t> values) {
    std::array<int, 24> ids{};
    std::array<void*, 24> in{};
    if (regs.size() > ids.size()) return Engine::write_registers(regs, values);
    for (std::size_t i = 0; i < regs.size(); ++i) {
        ids[i] = uc_reg_id(regs[i]);
        in[i] = const_cast<std::uint32_t*>(&values[i]);
    }
    uc_reg_write_batch(uc_, ids.data(), in.data(), static_cast<int>(regs.size()));
}

bool UnicornEngine::read(std::uint32_t address, void* out, std::size_t size) const {
    return uc_mem_read(uc_, address, out, size) == UC_ERR_OK;
}

bool UnicornEngine::write(std::uint32_t address, const void* bytes, std::size_t size) {
    return uc_mem_write(uc_, address, bytes, size) == UC_ERR_OK;
}

Engine::Outcome UnicornEngine::run(std::uint32_t pc) {
    FastStores::Active stores(fast_stores_.get());
    stopped_at_block_.reset();
    const uc_err err = uc_emu_start(uc_, pc | 1u, 0, 0, 0);
    if (stopped_at_block_) uc_reg_write(uc_, UC_ARM_REG_PC, &*stopped_at_block_);
    if (err == UC_ERR_OK) return {};
    if (err == UC_ERR_INSN_INVALID) return {Outcome::UndefinedInstruction, {}};
    return {Outcome::Failed, uc_strerror(err)};
}

void UnicornEngine::stop() { uc_emu_stop(uc_); }

void UnicornEngine::stop_before_block(std::uint32_t address) {
    stopped_at_block_ = address;
    uc_emu_stop(uc_);
}

void UnicornEngine::set_stop_addresses(const std::vector<std::uint32_t>& addresses) {
    std::vector<std::uint64_t> exits(addresses.begin(), addresses.end());
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
}

void UnicornEngine::drop_translations(std::uint32_t start, std::uint32_t end) {
    uc_ctl_remove_cache(uc_, start, end);
}

Engine::Hook UnicornEngine::hook_code(CodeHook why, std::uint32_t start, std::uint32_t end) {
    void* callback = nullptr;
    switch (why) {
        case CodeHook::ExactPc: callback = reinterpret_cast<void*>(&Callbacks::code<CodeHook::ExactPc>); break;
        case CodeHook::Trace: callback = reinterpret_cast<void*>(&Callbacks::code<CodeHook::Trace>); break;
        case CodeHook::Debug: callback = reinterpret_cast<void*>(&Callbacks::code<CodeHook::Debug>); break;
    }
    // Unicorn takes an inclusive end, and begin > end for everything.
    const std::uint64_t first = start == 0 && end == 0 ? 1 : start;
    const std::uint64_t last = start == 0 && end == 0 ? 0 : static_cast<std::uint32_t>(end - 1);
    uc_hook hook = 0;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, callback, &client_, first, last), "hook instructions");
    return hook;
}

Engine::Hook UnicornEngine::watch_memory(std::uint32_t first, std::uint32_t last) {
    uc_hook hook = 0;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Callbacks::memory),
                      this, std::uint64_t{first}, std::uint64_t{last}),
          "hook watched memory");
    return hook;
}

void UnicornEngine::remove_hook(Hook hook) {
    if (hook) uc_hook_del(uc_, hook);
}

}  // namespace tw
