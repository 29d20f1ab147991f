// Linked into a test image only: code that runs from RAM and is rewritten
// there, the way a loader or a patch would do it. Each step prints what the
// routine in RAM returned, so the console shows which code ran:
//   copy A, run; copy B over it, run; change one instruction of B, run;
//   a routine that rewrites its own next instruction; then rounds that keep
//   rewriting the routine while data beside it in the same page changes.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "uart.h"

// The routines copied into RAM: position-independent, one return value each.
extern "C" const uint16_t routine_a[], routine_a_end[], routine_b[], routine_b_end[];
extern "C" const uint16_t routine_self[], routine_self_site[], routine_self_end[];

asm(R"(
    .section .text.ram_routines,"ax",%progbits
    .syntax unified
    .thumb
    .balign 4
    .global routine_a, routine_a_end, routine_b, routine_b_end
    .global routine_self, routine_self_site, routine_self_end
routine_a:
    movs r0, #11
    bx lr
routine_a_end:
routine_b:
    movs r0, #20
    adds r0, r0, #2
    bx lr
routine_b_end:
@ r0: an instruction, r1: where it goes. Plants it just ahead of itself.
routine_self:
    strh r0, [r1]
    dsb sy
    isb sy
routine_self_site:
    movs r0, #0x55
    bx lr
routine_self_end:
    .text
)");

namespace {

// Code and data share one RAM page here, so stores to `scratch` land on a
// page that holds translated code.
struct CodePage {
    alignas(4) uint16_t code[16];
    volatile uint32_t scratch[8];
};
CodePage page;

using Routine = uint32_t (*)(uint32_t, uint32_t);

uint32_t address_of(const uint16_t* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The core fetches what the stores left once they are done.
void code_barrier() {
    asm volatile("dsb sy\n\tisb sy" ::: "memory");
}

void install(const uint16_t* begin, const uint16_t* end) {
    memcpy(page.code, begin, static_cast<size_t>(end - begin) * sizeof(uint16_t));
    code_barrier();
}

uint32_t run(uint32_t r0 = 0, uint32_t r1 = 0) {
    const Routine routine = reinterpret_cast<Routine>(address_of(page.code) | 1u);
    return routine(r0, r1);
}

constexpr uint16_t movs_r0(uint32_t value) {
    return static_cast<uint16_t>(0x2000u | (value & 0xFFu));
}

}  // namespace

extern "C" int main(void) {
    uart2_init();

    install(routine_a, routine_a_end);
    printf("copied A: %lu\n", static_cast<unsigned long>(run()));
    install(routine_b, routine_b_end);
    printf("copied B over A: %lu\n", static_cast<unsigned long>(run()));
    page.code[0] = movs_r0(30);
    code_barrier();
    printf("changed B's first instruction: %lu\n", static_cast<unsigned long>(run()));

    install(routine_self, routine_self_end);
    const uint32_t site = address_of(page.code) + address_of(routine_self_site) - address_of(routine_self);
    printf("rewrote itself: %lu\n", static_cast<unsigned long>(run(movs_r0(77), site)));

    install(routine_a, routine_a_end);
    for (uint32_t round = 1;; ++round) {
        page.code[0] = movs_r0(round);
        for (uint32_t i = 0; i < 8; ++i) page.scratch[i] = round + i;
        code_barrier();
        const uint32_t got = run();
        if (got != (round & 0xFFu))
            printf("round %lu ran stale code: %lu\n", static_cast<unsigned long>(round),
                   static_cast<unsigned long>(got));
        if (round % 2000 == 0)
            printf("round %lu: %lu\n", static_cast<unsigned long>(round), static_cast<unsigned long>(got));
    }
}
