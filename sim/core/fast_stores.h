// Fast RAM stores for Unicorn 2.0.1.
//
// That engine version never records a RAM page as dirty, so every guest
// store to RAM runs its code-invalidation path: page_collection_lock (a tree
// built and freed per store), tb_invalidate_phys_page_fast and
// page_collection_unlock. That path only has work to do on a page that holds
// translated code. The library calls those internals through its PLT, so this
// module defines them in our own binary: for a RAM page where no block was
// ever translated it answers at once and marks the page dirty in the
// engine's TLB (tlb_set_dirty), so later stores to it take the inline path;
// everything else goes to the library's own functions. A block translated in
// RAM takes its pages out of that set and drops their TLB entries, so the
// next store there runs the library's invalidation again and code rewritten
// in RAM still runs as rewritten.
//
// The engine is probed when the module is set up: one store from a scratch
// program must reach our functions and the dirty mark must take. If not (a
// different library), stores stay on the library's path and the caller
// gets the reason.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class FastStores {
public:
    // A region mapped with uc_mem_map_ptr: guest address, host buffer, size.
    struct Region {
        std::uint32_t address;
        std::uint8_t* host;
        std::size_t size;
    };

    // `uc` must have `ram` mapped and no hooks installed yet: the probe runs
    // a few instructions from `scratch` (executable; its bytes are put back
    // afterwards) that no hook may see, and stores one word at the start of
    // RAM (also put back).
    FastStores(uc_engine* uc, Region ram, Region scratch);
    ~FastStores();
    FastStores(const FastStores&) = delete;
    FastStores& operator=(const FastStores&) = delete;

    bool enabled() const { return enabled_; }
    // Why the module is off, for the one warning line.
    const std::string& unavailable_reason() const { return reason_; }

    // Makes this engine's stores fast on the calling thread while in scope:
    // put around each uc_emu_start.
    class Active {
    public:
        explicit Active(FastStores* stores);
        ~Active();
        Active(const Active&) = delete;
        Active& operator=(const Active&) = delete;

    private:
        FastStores* previous_;
    };

    // Counters for tests and the benchmark.
    struct Counts {
        std::uint64_t answered = 0;   // stores to code-free pages answered here
        std::uint64_t forwarded = 0;  // stores handed to the library's invalidation
        std::uint64_t ram_translations = 0;
    };
    const Counts& counts() const { return counts_; }
    // The engine keeps the dirty mark (checked by the probe).
    bool marks_dirty() const { return mark_dirty_; }
    // Whether [start, end) lies in RAM where no block was ever translated:
    // there the engine holds no code to drop.
    bool code_free(std::uint32_t start, std::uint32_t end) const;
    // The engine's CPU object, as its translator names it (known once the
    // probe has run a block).
    void* cpu() const { return cpu_; }

    // Entry points of the interposed library functions (fast_stores.cpp).
    void* on_lock(void* uc, std::uint64_t start, std::uint64_t end);
    bool on_invalidate(void* pages, std::uint64_t start);
    bool owns(const void* pages) const { return pages == &sentinel_; }
    // A block at `pc` is about to be translated by the engine owning `cpu`.
    static void translating(void* cpu, std::uint32_t pc);

private:
    void on_translate(void* cpu, std::uint32_t pc);
    bool probe(std::uint8_t* ram_host, Region scratch);
    // The RAM page of a ram_addr, or -1 outside RAM.
    long page_of(std::uint64_t ram_addr) const;

    uc_engine* uc_;
    std::uint32_t ram_base_;
    std::uint32_t ram_size_;
    unsigned page_bits_ = 0;
    bool enabled_ = false;
    bool mark_dirty_ = false;
    std::string reason_;
    std::uint64_t ram_addr_base_ = 0;  // where RAM starts in the engine's own address space
    bool probing_ = false;
    std::uint64_t probe_stores_ = 0;      // slow stores the probe's program made
    void* cpu_ = nullptr;                 // the engine's CPU, as its translator names it
    std::vector<std::uint8_t> has_code_;  // per RAM page: a block was translated there
    Counts counts_;
    char sentinel_ = 0;  // the "collection" handed back for a code-free page
};

}  // namespace tw
