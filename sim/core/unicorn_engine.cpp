#include "core/unicorn_engine.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "core/fast_stores.h"
#include "core/unicorn_registers.h"

namespace tw {

namespace {

// Unicorn's exception numbers as its interrupt hook reports them.
constexpr std::uint32_t kIntrSwi = 2, kIntrPrefetchAbort = 3, kIntrBkpt = 7;
// Where an EXC_RETURN value branches to.
constexpr std::uint32_t kExcReturnBase = 0xFFFFFFE0;

// Unicorn 2.0.1 maps a translation buffer of 1 GiB when the first memory is
// mapped, and ends the process with a line of its own when it cannot (its
// size cannot be set before 2.0.2); with the buffer mapped and 2 MiB more
// missing it crashes. Both limits, address space and data, count the buffer.
constexpr std::uint64_t kTranslationBuffer = std::uint64_t{1} << 30;
// The engine's other mappings (2.3 MiB measured), the image file read after
// it and the run's own buffers.
constexpr std::uint64_t kEngineHeadroom = std::uint64_t{16} << 20;

// A field of /proc/self/status in bytes ("VmSize:  123 kB"), 0 if unread.
std::uint64_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10) * 1024;
    return 0;
}

void require_room_for_the_engine() {
    struct Limit {
        int resource;
        std::string_view field;
        const char* option;
    };
    for (const Limit& l : {Limit{RLIMIT_AS, "VmSize:", "-v"}, Limit{RLIMIT_DATA, "VmData:", "-d"}}) {
        rlimit limit{};
        if (::getrlimit(l.resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        const std::uint64_t in_use = status_bytes(l.field);
        const std::uint64_t need = in_use + kTranslationBuffer + kEngineHeadroom;
        if (limit.rlim_cur >= need) continue;
        const auto kib = [](std::uint64_t bytes) { return std::to_string((bytes + 1023) / 1024); };
        throw HostLimitError("the CPU engine needs 1 GiB of memory for its translation buffer, more than the limit " +
                             std::string("(ulimit ") + l.option + " " + kib(limit.rlim_cur) +
                             " KiB) leaves: raise it to " + kib(need) + " KiB or more");
    }
}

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

// Direct hook dispatch. The library calls a lone hook of a kind straight
// from translated code, but with several code hooks (the ranges followed for
// exact PCs) each hooked instruction calls its helper_uc_tracecode, which
// walks every code hook checking each one's range: with a few dozen ranges
// that walk was most of the time. The library calls the helper through its
// PLT (as it does the fast stores' functions), so it is defined here as
// well: for the engine running on this thread, while every code hook it has
// only reports exact PCs, the client hears the instruction directly (a PC
// reported for any instruction about to run is true, so the ranges need no
// check) under the library's rules (nothing once a stop was asked for unless
// the call says otherwise, nothing for an empty block); every other call
// goes to the library's own.
thread_local UnicornEngine* t_direct = nullptr;
// While the probe runs: the kind of the helper's last call.
thread_local bool t_probing = false;
thread_local std::uint32_t t_probe_kind = 0;

// Unicorn 2.0's kind field of the helper's index, and its "call even after a
// stop" flag.
constexpr std::uint32_t kHookKindMask = 0x3F, kHookNoStop = 0x40;

using TracecodeFn = void (*)(std::int32_t size, std::uint32_t index, void* uc, std::int64_t address);

TracecodeFn library_tracecode() {
    static const TracecodeFn fn = [] {
        void* p = dlsym(RTLD_NEXT, "helper_uc_tracecode");
        TracecodeFn f = nullptr;
        std::memcpy(&f, &p, sizeof f);
        return f;
    }();
    return fn;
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

    static void interrupt(uc_engine* uc, std::uint32_t intno, void* p) {
        CoreEvent event = CoreEvent::Unknown;
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        switch (intno) {
            case kIntrSwi: event = CoreEvent::Svc; break;
            // An exception return lands here as the fetch from EXC_RETURN.
            case kIntrPrefetchAbort: event = CoreEvent::ExceptionReturn; break;
            case kIntrBkpt: event = CoreEvent::Breakpoint; break;
            default:
                // The engine's own exception-exit trap (a return its M-profile
                // code recognised, as it does some of those to PSP).
                if (pc >= kExcReturnBase) event = CoreEvent::ExceptionReturn;
                break;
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

    static std::uint64_t system_read(uc_engine*, std::uint64_t offset, unsigned size, void* p) {
        auto* self = static_cast<UnicornEngine*>(p);
        return self->client_.peripheral_read(self->system_base_ + static_cast<std::uint32_t>(offset), size);
    }

    static void system_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* p) {
        auto* self = static_cast<UnicornEngine*>(p);
        self->client_.peripheral_write(self->system_base_ + static_cast<std::uint32_t>(offset), size,
                                       static_cast<std::uint32_t>(value));
    }

    static std::uint64_t window_read(uc_engine*, std::uint64_t offset, unsigned size, void* p) {
        const auto* w = static_cast<const Window*>(p);
        return w->engine->client_.peripheral_read(w->base + static_cast<std::uint32_t>(offset), size);
    }

    static void window_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* p) {
        const auto* w = static_cast<const Window*>(p);
        w->engine->client_.peripheral_write(w->base + static_cast<std::uint32_t>(offset), size,
                                            static_cast<std::uint32_t>(value));
    }
};

bool UnicornEngine::dispatch_hook(const void* uc, std::int32_t size, std::uint32_t index, std::int64_t address) {
    if (uc != static_cast<const void*>(uc_) || (index & kHookKindMask) != code_kind_ || !other_code_hooks_.empty())
        return false;
    if (stop_requested_ && !(index & kHookNoStop)) return true;
    if (size != 0) client_.instruction(CodeHook::ExactPc, static_cast<std::uint32_t>(address));
    return true;
}

}  // namespace tw

// The library's helper, defined with Unicorn 2.0's signature; see "Direct
// hook dispatch" above. (Direct dispatch is set up only where the library's
// own helper exists.)
extern "C" void helper_uc_tracecode(std::int32_t size, std::uint32_t index, void* uc, std::int64_t address) {
    if (tw::UnicornEngine* engine = tw::t_direct; engine && engine->dispatch_hook(uc, size, index, address)) return;
    const tw::TracecodeFn library = tw::library_tracecode();
    if (!library) {
        std::fprintf(stderr, "tickwell-sim: the CPU engine lacks helper_uc_tracecode, which it calls\n");
        std::abort();
    }
    if (tw::t_probing) tw::t_probe_kind = index & tw::kHookKindMask;
    library(size, index, uc, address);
}

namespace tw {

std::string UnicornEngine::probe_direct_hooks(const EngineRegion& scratch) {
    unsigned major = 0, minor = 0;
    uc_version(&major, &minor);
    if (major != 2 || minor != 0)
        return "the CPU engine is Unicorn " + std::to_string(major) + "." + std::to_string(minor) +
               ", direct dispatch knows 2.0 only";
    if (dlsym(RTLD_DEFAULT, "helper_uc_tracecode") != reinterpret_cast<void*>(&helper_uc_tracecode))
        return "the program's helper_uc_tracecode is not the one the engine calls";
    if (!library_tracecode()) return "the CPU engine has no helper_uc_tracecode";

    // nop; nop; b . run up to the branch, with two code hooks on the first
    // nop (a lone one would be called without the helper): they tell the
    // kind the helper is called with for code hooks.
    constexpr std::array<std::uint8_t, 6> kProgram = {0x00, 0xBF, 0x00, 0xBF, 0xFE, 0xE7};
    if (scratch.size < kProgram.size()) return "no room for the probe";
    std::array<std::uint8_t, kProgram.size()> saved{};
    std::memcpy(saved.data(), scratch.host, saved.size());
    std::memcpy(scratch.host, kProgram.data(), kProgram.size());
    std::uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    std::optional<std::uint32_t> seen;
    const auto on_code = +[](uc_engine*, std::uint64_t, std::uint32_t, void* p) {
        if (t_probing) *static_cast<std::optional<std::uint32_t>*>(p) = t_probe_kind;
    };
    std::array<uc_hook, 2> hooks{};
    uc_err err = UC_ERR_OK;
    for (uc_hook& h : hooks)
        if (err == UC_ERR_OK)
            err = uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), &seen,
                              std::uint64_t{scratch.base}, std::uint64_t{scratch.base});
    if (err == UC_ERR_OK) {
        t_probing = true;
        t_probe_kind = ~0u;
        err = uc_emu_start(uc_, scratch.base | 1u, scratch.base + 4, 0, 0);
        t_probing = false;
    }
    for (const uc_hook h : hooks)
        if (h) uc_hook_del(uc_, h);
    std::memcpy(scratch.host, saved.data(), saved.size());
    uc_ctl_remove_cache(uc_, scratch.base, scratch.base + static_cast<std::uint32_t>(kProgram.size()));
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    if (err != UC_ERR_OK) return std::string("the probe did not run: ") + uc_strerror(err);
    if (!seen || *seen == ~0u) return "code hooks were not called through helper_uc_tracecode";
    code_kind_ = *seen;
    return {};
}

UnicornEngine::UnicornEngine(EngineClient& client, const EngineLayout& layout, Diagnostics& diag, bool fast_stores,
                             bool direct_hooks)
    : client_(client), peripheral_base_(layout.peripheral_base), system_base_(layout.system_base) {
    require_room_for_the_engine();
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open the CPU engine");
    // Must be the first call after opening (later calls are refused).
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3 core");
    const EngineRegion* ram = nullptr;
    const EngineRegion* scratch = nullptr;
    for (const EngineRegion& r : layout.regions) {
        check(uc_mem_map_ptr(uc_, r.base, r.size, uc_prot(r.access), r.host), "map memory");
        if ((r.access & EngineRegion::Write) && !ram) ram = &r;
        if ((r.access & EngineRegion::Execute) && !(r.access & EngineRegion::Write) &&
            (!scratch || r.size < scratch->size))
            scratch = &r;
    }
    if (layout.peripheral_size)
        check(uc_mmio_map(uc_, layout.peripheral_base, layout.peripheral_size, &Callbacks::mmio_read, this,
                          &Callbacks::mmio_write, this),
              "map the peripherals");
    if (layout.system_size)
        check(uc_mmio_map(uc_, layout.system_base, layout.system_size, &Callbacks::system_read, this,
                          &Callbacks::system_write, this),
              "map the system control space");
    for (const EngineLayout::Window& window : layout.windows) {
        windows_.push_back(std::make_unique<Window>(Window{this, window.base}));
        check(uc_mmio_map(uc_, window.base, window.size, &Callbacks::window_read, windows_.back().get(),
                          &Callbacks::window_write, windows_.back().get()),
              "map a window served by the core");
    }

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
    if (fast_stores_) {
        registers_ = std::make_unique<UnicornRegisters>(uc_, fast_stores_->cpu());
        if (!registers_->enabled()) {
            diag.once("engine-registers", "warning: the core's registers take the CPU engine's own calls (" +
                                              registers_->unavailable_reason() + ")");
            registers_.reset();
        }
    }

    if (direct_hooks && scratch) {
        const std::string why = probe_direct_hooks(*scratch);
        direct_ = why.empty();
        if (!direct_) diag.once("direct-hooks", "warning: the CPU engine's hooks take its own dispatch (" + why + ")");
    }

    uc_hook hook;
    // The library calls a lone block hook straight from translated code,
    // with the very signature of EngineClient::BlockEntry.
    const EngineClient::BlockEntry entry = client_.block_entry();
    void* const on_block = entry ? reinterpret_cast<void*>(entry) : reinterpret_cast<void*>(&Callbacks::block);
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, on_block, &client_, 1, 0), "hook blocks");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Callbacks::interrupt), this, 1, 0),
          "hook exceptions");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                      reinterpret_cast<void*>(&Callbacks::unmapped), this, 1, 0),
          "hook bad accesses");
    check(uc_ctl_exits_enable(uc_), "enable exits");
}

UnicornEngine::~UnicornEngine() {
    registers_.reset();
    fast_stores_.reset();  // before the engine goes, so no other engine can be taken for it
    if (uc_) uc_close(uc_);
}

void UnicornEngine::check(int err, const char* what) const {
    if (err != UC_ERR_OK) throw SimError(std::string("cannot ") + what + ": " + uc_strerror(static_cast<uc_err>(err)));
}

namespace {
// The registers UnicornRegisters reads (r0-r12, sp, lr) and writes (not sp).
bool direct_read(Reg r) {
    return r <= Reg::LR;
}
bool direct_write(Reg r) {
    return r <= Reg::LR && r != Reg::SP;
}
}  // namespace

std::uint32_t UnicornEngine::reg(Reg r) const {
    if (registers_ && direct_read(r)) return registers_->read(static_cast<unsigned>(r));
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg_id(r), &v);
    return v;
}

void UnicornEngine::set_reg(Reg r, std::uint32_t value) {
    if (registers_ && direct_write(r)) return registers_->write(static_cast<unsigned>(r), value);
    // The library takes bit 0 of a PC written as the Thumb state, which is
    // the only one the core runs in (EPSR.T is the client's): inside a run
    // it goes on there.
    if (r == Reg::PC) value |= 1u;
    uc_reg_write(uc_, uc_reg_id(r), &value);
}

void UnicornEngine::read_registers(std::span<const Reg> regs, std::span<std::uint32_t> values) const {
    // Filled before use: zeroing them costs more than the reads (a skip
    // try asks at every wait).
    std::array<int, 24> ids;
    std::array<void*, 24> out;
    if (regs.size() > ids.size()) return Engine::read_registers(regs, values);
    int n = 0;
    for (std::size_t i = 0; i < regs.size(); ++i) {
        if (registers_ && direct_read(regs[i])) {
            values[i] = registers_->read(static_cast<unsigned>(regs[i]));
            continue;
        }
        ids[static_cast<std::size_t>(n)] = uc_reg_id(regs[i]);
        out[static_cast<std::size_t>(n++)] = &values[i];
    }
    if (n) uc_reg_read_batch(uc_, ids.data(), out.data(), n);
}

void UnicornEngine::write_registers(std::span<const Reg> regs, std::span<const std::uint32_t> values) {
    std::array<int, 24> ids;  // filled before use, as in read_registers
    std::array<void*, 24> in;
    if (regs.size() > ids.size()) return Engine::write_registers(regs, values);
    int n = 0;
    for (std::size_t i = 0; i < regs.size(); ++i) {
        if (registers_ && direct_write(regs[i])) {
            registers_->write(static_cast<unsigned>(regs[i]), values[i]);
            continue;
        }
        ids[static_cast<std::size_t>(n)] = uc_reg_id(regs[i]);
        in[static_cast<std::size_t>(n++)] = const_cast<std::uint32_t*>(&values[i]);
    }
    if (n) uc_reg_write_batch(uc_, ids.data(), in.data(), n);
}

bool UnicornEngine::read(std::uint32_t address, void* out, std::size_t size) const {
    return uc_mem_read(uc_, address, out, size) == UC_ERR_OK;
}

bool UnicornEngine::write(std::uint32_t address, const void* bytes, std::size_t size) {
    return uc_mem_write(uc_, address, bytes, size) == UC_ERR_OK;
}

Engine::Outcome UnicornEngine::run(std::uint32_t pc) {
    // The library stops at once in front of a stop address, and on the way
    // out drops what it translated there: started on one again and again (a
    // parked core run in slices), it translates the same stop afresh each
    // time and fills its translation buffer until it breaks down. Nothing
    // would run: the run ends here.
    if (std::binary_search(stop_addresses_.begin(), stop_addresses_.end(), pc & ~1u)) {
        const std::uint32_t thumb_pc = pc | 1u;
        uc_reg_write(uc_, UC_ARM_REG_PC, &thumb_pc);
        return {};
    }
    FastStores::Active stores(fast_stores_.get());
    stopped_at_block_.reset();
    stop_requested_ = false;
    struct Direct {
        UnicornEngine* outer;
        explicit Direct(UnicornEngine* engine) : outer(t_direct) { t_direct = engine; }
        ~Direct() { t_direct = outer; }
    } direct(direct_ ? this : nullptr);
    const uc_err err = uc_emu_start(uc_, pc | 1u, 0, 0, 0);
    if (stopped_at_block_) uc_reg_write(uc_, UC_ARM_REG_PC, &*stopped_at_block_);
    if (err == UC_ERR_OK) return {};
    if (err == UC_ERR_INSN_INVALID) return {Outcome::UndefinedInstruction, {}};
    return {Outcome::Failed, uc_strerror(err)};
}

void UnicornEngine::stop() {
    stop_requested_ = true;
    uc_emu_stop(uc_);
}

void UnicornEngine::stop_before_block(std::uint32_t address) {
    stopped_at_block_ = address;
    stop_requested_ = true;
    uc_emu_stop(uc_);
}

void UnicornEngine::set_stop_addresses(const std::vector<std::uint32_t>& addresses) {
    stop_addresses_.assign(addresses.begin(), addresses.end());
    std::sort(stop_addresses_.begin(), stop_addresses_.end());
    std::vector<std::uint64_t> exits(addresses.begin(), addresses.end());
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
}

void UnicornEngine::drop_translations(std::uint32_t start, std::uint32_t end) {
    // RAM where no block was ever translated holds none to drop (a loop
    // skip that stored to RAM asks at every try).
    if (fast_stores_ && fast_stores_->code_free(start, end)) return;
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
    if (why != CodeHook::ExactPc) other_code_hooks_.push_back(hook);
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
    if (!hook) return;
    uc_hook_del(uc_, hook);
    std::erase(other_code_hooks_, hook);
}

}  // namespace tw
