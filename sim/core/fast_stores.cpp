#include "core/fast_stores.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace tw {
namespace {

// The engine whose stores run on this thread. The library's internals carry
// no user pointer, so the interposed functions find their engine here; it
// is set only while uc_emu_start runs (FastStores::Active).
thread_local FastStores* t_active = nullptr;

// Every engine with fast stores on, found by its CPU when it translates a
// block: a block translated in RAM must be seen even by a uc_emu_start that
// runs without an Active scope. Translation is rare, so the lock costs
// nothing that shows.
struct Registry {
    std::mutex lock;
    std::vector<FastStores*> live;
};
Registry& registry() {
    static Registry r;
    return r;
}

// The library's own definition of an interposed function.
template <typename Fn>
Fn library_function(const char* name) {
    void* p = dlsym(RTLD_NEXT, name);
    if (!p) {
        std::fprintf(stderr, "tickwell-sim: the CPU engine lacks %s, which it calls\n", name);
        std::abort();
    }
    Fn fn;
    std::memcpy(&fn, &p, sizeof fn);
    return fn;
}

using SetDirtyFn = void (*)(void* cpu, std::uint64_t vaddr);
using FlushPageFn = void (*)(void* cpu, std::uint64_t vaddr);

constexpr std::array<const char*, 4> kInterposed = {"page_collection_lock_arm", "tb_invalidate_phys_page_fast_arm",
                                                    "page_collection_unlock_arm", "tb_gen_code_arm"};

}  // namespace
}  // namespace tw

// The interposed internals, with the signatures of Unicorn 2.0.1's ARM
// target (checked against its code: the engine pointer first, ram_addr_t
// page addresses, 32-bit guest addresses). Integer arguments are passed on
// as the caller gave them.
extern "C" {

void* page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end) {
    using Fn = void* (*)(void*, std::uint64_t, std::uint64_t);
    static const Fn real = tw::library_function<Fn>("page_collection_lock_arm");
    if (tw::t_active)
        if (void* answered = tw::t_active->on_lock(uc, start, end)) return answered;
    return real(uc, start, end);
}

void tb_invalidate_phys_page_fast_arm(void* uc, void* pages, std::uint64_t start, std::uint64_t len,
                                      std::uint64_t retaddr) {
    using Fn = void (*)(void*, void*, std::uint64_t, std::uint64_t, std::uint64_t);
    static const Fn real = tw::library_function<Fn>("tb_invalidate_phys_page_fast_arm");
    if (tw::t_active && tw::t_active->on_invalidate(pages, start)) return;
    real(uc, pages, start, len, retaddr);
}

void page_collection_unlock_arm(void* pages) {
    using Fn = void (*)(void*);
    static const Fn real = tw::library_function<Fn>("page_collection_unlock_arm");
    if (tw::t_active && tw::t_active->owns(pages)) return;
    real(pages);
}

void* tb_gen_code_arm(void* cpu, std::uint64_t pc, std::uint64_t cs_base, std::uint64_t flags, std::uint64_t cflags) {
    using Fn = void* (*)(void*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
    static const Fn real = tw::library_function<Fn>("tb_gen_code_arm");
    tw::FastStores::translating(cpu, static_cast<std::uint32_t>(pc));
    return real(cpu, pc, cs_base, flags, cflags);
}

}  // extern "C"

namespace tw {

FastStores::Active::Active(FastStores* stores) : previous_(t_active) {
    t_active = stores;
}
FastStores::Active::~Active() {
    t_active = previous_;
}

FastStores::FastStores(uc_engine* uc, Region ram, Region scratch)
    : uc_(uc), ram_base_(ram.address), ram_size_(static_cast<std::uint32_t>(ram.size)) {
    enabled_ = probe(ram.host, scratch);
    if (enabled_) {
        const std::lock_guard<std::mutex> hold(registry().lock);
        registry().live.push_back(this);
    }
}

FastStores::~FastStores() {
    const std::lock_guard<std::mutex> hold(registry().lock);
    std::erase(registry().live, this);
}

void FastStores::translating(void* cpu, std::uint32_t pc) {
    // The probe's engine is not registered yet, and knows its CPU only now.
    if (t_active && (t_active->cpu_ == cpu || t_active->probing_)) return t_active->on_translate(cpu, pc);
    const std::lock_guard<std::mutex> hold(registry().lock);
    for (FastStores* stores : registry().live)
        if (stores->cpu_ == cpu) stores->on_translate(cpu, pc);
}

bool FastStores::probe(std::uint8_t* ram_host, Region scratch) {
    unsigned major = 0, minor = 0;
    uc_version(&major, &minor);
    if (major != 2 || minor != 0) {
        reason_ = "the CPU engine is Unicorn " + std::to_string(major) + "." + std::to_string(minor) +
                  ", the fast path knows 2.0 only";
        return false;
    }
    // The library must call our definitions, and we must find its own.
    const std::array<void*, 4> ours = {
        reinterpret_cast<void*>(&page_collection_lock_arm), reinterpret_cast<void*>(&tb_invalidate_phys_page_fast_arm),
        reinterpret_cast<void*>(&page_collection_unlock_arm), reinterpret_cast<void*>(&tb_gen_code_arm)};
    for (std::size_t i = 0; i < kInterposed.size(); ++i) {
        if (dlsym(RTLD_DEFAULT, kInterposed[i]) != ours[i]) {
            reason_ = std::string("the program's ") + kInterposed[i] + " is not the one the engine calls";
            return false;
        }
        if (!dlsym(RTLD_NEXT, kInterposed[i])) {
            reason_ = std::string("the CPU engine has no ") + kInterposed[i];
            return false;
        }
    }
    for (const char* name : {"tlb_set_dirty_arm", "tlb_flush_page_arm", "qemu_ram_addr_from_host_arm"}) {
        if (!dlsym(RTLD_NEXT, name)) {
            reason_ = std::string("the CPU engine has no ") + name;
            return false;
        }
    }
    std::uint32_t page_size = 0;
    if (uc_ctl_get_page_size(uc_, &page_size) != UC_ERR_OK || page_size < 64 || (page_size & (page_size - 1)) ||
        ram_base_ % page_size || ram_size_ % page_size) {
        reason_ = "the engine's page size (" + std::to_string(page_size) + ") does not divide RAM";
        return false;
    }
    while ((1u << page_bits_) < page_size) ++page_bits_;
    has_code_.assign(ram_size_ >> page_bits_, 0);
    // Where RAM lies in the engine's own address space (its ram_addr_t).
    using RamAddrFn = std::uint64_t (*)(void* uc, void* host);
    ram_addr_base_ = library_function<RamAddrFn>("qemu_ram_addr_from_host_arm")(uc_, ram_host);
    if (ram_addr_base_ == ~std::uint64_t{0} || (ram_addr_base_ & (page_size - 1)) != 0) {
        reason_ = "RAM does not start on a page of the engine's own address space";
        return false;
    }

    // The probe: two stores to RAM, then a branch to itself. The first store
    // must reach on_lock at RAM's own address and mark the page dirty; the
    // second must then miss the slow path altogether.
    constexpr std::array<std::uint8_t, 6> kProgram = {0x08, 0x60, 0x08, 0x60, 0xFE, 0xE7};  // str r0,[r1] x2; b .
    if (scratch.size < kProgram.size()) {
        reason_ = "no room for the probe";
        return false;
    }
    std::array<std::uint8_t, kProgram.size()> saved_code{};
    std::memcpy(saved_code.data(), scratch.host, kProgram.size());
    std::memcpy(scratch.host, kProgram.data(), kProgram.size());
    std::uint32_t saved_word = 0;
    uc_mem_read(uc_, ram_base_, &saved_word, 4);
    std::uint32_t r0 = 0, r1 = 0, pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_R0, &r0);
    uc_reg_read(uc_, UC_ARM_REG_R1, &r1);
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    const std::uint32_t zero = 0;
    uc_reg_write(uc_, UC_ARM_REG_R0, &zero);
    uc_reg_write(uc_, UC_ARM_REG_R1, &ram_base_);

    probing_ = true;
    mark_dirty_ = true;
    uc_err err;
    {
        Active active(this);
        err = uc_emu_start(uc_, scratch.address | 1u, scratch.address + 4, 0, 0);
    }
    probing_ = false;

    std::memcpy(scratch.host, saved_code.data(), kProgram.size());
    uc_ctl_remove_cache(uc_, scratch.address, scratch.address + kProgram.size());
    uc_mem_write(uc_, ram_base_, &saved_word, 4);
    uc_reg_write(uc_, UC_ARM_REG_R0, &r0);
    uc_reg_write(uc_, UC_ARM_REG_R1, &r1);
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    counts_ = {};

    if (err != UC_ERR_OK) {
        reason_ = std::string("the probe did not run: ") + uc_strerror(err);
        return false;
    }
    if (probe_stores_ == 0 || !cpu_) {
        reason_ = "a store to RAM did not reach the interposed functions";
        return false;
    }
    // A second slow store means the dirty mark did not take: stores are
    // still answered here, only less fast.
    mark_dirty_ = probe_stores_ == 1;
    return true;
}

long FastStores::page_of(std::uint64_t ram_addr) const {
    if (ram_addr < ram_addr_base_ || ram_addr - ram_addr_base_ >= ram_size_) return -1;
    return static_cast<long>((ram_addr - ram_addr_base_) >> page_bits_);
}

void* FastStores::on_lock(void* uc, std::uint64_t start, std::uint64_t end) {
    if (uc != static_cast<void*>(uc_)) return nullptr;
    if (probing_ && start == ram_addr_base_) ++probe_stores_;
    // Only a single store's range is answered (wider ranges come from the
    // library's own range invalidation). It ends one past the store, so it
    // may reach the next page; both must be code-free RAM pages.
    constexpr std::uint64_t kWidestStore = 8;
    const long first = page_of(start), last = page_of(end);
    if (end < start || end - start > kWidestStore || first < 0 || last < 0 ||
        has_code_[static_cast<std::size_t>(first)] || has_code_[static_cast<std::size_t>(last)]) {
        ++counts_.forwarded;
        return nullptr;
    }
    ++counts_.answered;
    return &sentinel_;
}

bool FastStores::on_invalidate(void* pages, std::uint64_t start) {
    if (!owns(pages)) return false;
    // Nothing to invalidate on a code-free page; let the next stores to it
    // skip the slow path until a block is translated there.
    if (mark_dirty_ && cpu_) {
        static const SetDirtyFn set_dirty = library_function<SetDirtyFn>("tlb_set_dirty_arm");
        set_dirty(cpu_, ram_base_ + (start - ram_addr_base_));
    }
    return true;
}

bool FastStores::code_free(std::uint32_t start, std::uint32_t end) const {
    if (!enabled_ || end <= start || start < ram_base_ || end - ram_base_ > ram_size_) return false;
    const std::size_t last = (end - 1 - ram_base_) >> page_bits_;
    for (std::size_t p = (start - ram_base_) >> page_bits_; p <= last; ++p)
        if (p >= has_code_.size() || has_code_[p]) return false;
    return true;
}

void FastStores::on_translate(void* cpu, std::uint32_t pc) {
    cpu_ = cpu;
    if (pc < ram_base_ || pc - ram_base_ >= ram_size_) return;
    ++counts_.ram_translations;
    // A block starting on one page may end on the next.
    static const FlushPageFn flush_page = library_function<FlushPageFn>("tlb_flush_page_arm");
    const std::size_t page = (pc - ram_base_) >> page_bits_;
    for (std::size_t p = page; p < page + 2 && p < has_code_.size(); ++p) {
        has_code_[p] = 1;
        flush_page(cpu, ram_base_ + (static_cast<std::uint32_t>(p) << page_bits_));
    }
}

}  // namespace tw
