// Linked into a test image only: what ordinary start-up code does with the
// core's system control space, written from the ARMv7-M Architecture
// Reference Manual. The host calls the routines one by one; main only waits.
//
// Every fault handler records what the fault status registers say, clears
// them (write 1s back) and resumes at the return address of the routine
// that faulted (its stacked LR), so each routine below faults at most once
// and returns to its caller.
#include <stdint.h>

namespace {

volatile uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

constexpr uint32_t kIcsr = 0xE000ED04, kVtor = 0xE000ED08, kAircr = 0xE000ED0C, kShcsr = 0xE000ED24;
constexpr uint32_t kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C, kMmfar = 0xE000ED34, kBfar = 0xE000ED38;
constexpr uint32_t kVectKey = 0x05FAu << 16;

}  // namespace

extern "C" {

struct FaultRecord {
    uint32_t count;
    uint32_t exception;  // IPSR in the handler
    uint32_t cfsr, hfsr, mmfar, bfar;
    uint32_t stacked_pc;
    uint32_t exc_return;
};
volatile FaultRecord fault_record;

void record_fault(uint32_t* frame, uint32_t exc_return) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    fault_record.count = fault_record.count + 1;
    fault_record.exception = ipsr & 0x1FFu;
    const uint32_t cfsr = reg(kCfsr), hfsr = reg(kHfsr);
    fault_record.cfsr = cfsr;
    fault_record.hfsr = hfsr;
    fault_record.mmfar = reg(kMmfar);
    fault_record.bfar = reg(kBfar);
    fault_record.stacked_pc = frame[6];
    fault_record.exc_return = exc_return;
    reg(kCfsr) = cfsr;  // the status bits clear by writing 1s
    reg(kHfsr) = hfsr;
    frame[6] = frame[5] & ~1u;  // back to the faulting routine's caller
    frame[7] |= 1u << 24;       // in Thumb state, whatever faulted
}

// The handlers hand the frame on the stack that was in use to record_fault.
#define FAULT_HANDLER(name)                  \
    __attribute__((naked)) void name(void) { \
        __asm volatile(                      \
            "tst lr, #4\n"                   \
            "ite eq\n"                       \
            "mrseq r0, msp\n"                \
            "mrsne r0, psp\n"                \
            "mov r1, lr\n"                   \
            "push {r1, lr}\n"                \
            "bl record_fault\n"              \
            "pop {r1, pc}\n");               \
    }
FAULT_HANDLER(HardFault_Handler)
FAULT_HANDLER(MemManage_Handler)
FAULT_HANDLER(BusFault_Handler)
FAULT_HANDLER(UsageFault_Handler)

// Routines that fault at their first instruction.
__attribute__((naked)) void fault_undefined(void) {
    __asm volatile("udf #0\n bx lr\n");
}
__attribute__((naked)) uint32_t fault_load(uint32_t) {
    __asm volatile("ldr r0, [r0]\n bx lr\n");
}
__attribute__((naked)) void fault_store(uint32_t, uint32_t) {
    __asm volatile("str r1, [r0]\n bx lr\n");
}
__attribute__((naked)) void fault_branch(uint32_t) {
    __asm volatile("bx r0\n");
}
__attribute__((naked)) void fault_breakpoint(void) {
    __asm volatile("bkpt #0\n bx lr\n");
}

// SHCSR's MEMFAULTENA, BUSFAULTENA, USGFAULTENA as given; returns SHCSR.
uint32_t enable_fault_handlers(uint32_t enables) {
    reg(kShcsr) = (enables & 7u) << 16;
    return reg(kShcsr);
}

// The SVC handler of the flash table counts in one place, that of a table
// in RAM in another.
volatile uint32_t svc_in_flash, svc_in_ram;
void SVC_Handler(void) {
    svc_in_flash = svc_in_flash + 1;
}
void svc_from_ram_table(void) {
    svc_in_ram = svc_in_ram + 1;
}

// A copy of the vector table in RAM, aligned as VTOR needs.
__attribute__((aligned(512))) uint32_t ram_vectors[76];

// Copies the table to RAM with its SVC entry changed, points VTOR at the
// copy, calls SVC, and points VTOR back. Returns what VTOR read.
uint32_t svc_through_ram_table(void) {
    const uint32_t* flash_vectors = reinterpret_cast<const uint32_t*>(0x08000000);
    for (unsigned i = 0; i < 76; ++i) ram_vectors[i] = flash_vectors[i];
    ram_vectors[11] = reinterpret_cast<uint32_t>(&svc_from_ram_table);
    reg(kVtor) = reinterpret_cast<uint32_t>(ram_vectors);
    __asm volatile("dsb\n isb\n svc #0\n" ::: "memory");
    const uint32_t vtor = reg(kVtor);
    reg(kVtor) = 0x08000000;
    __asm volatile("svc #0\n" ::: "memory");
    reg(kVtor) = 0;
    return vtor;
}

// PendSV set and cleared through ICSR; returns ICSR as read between.
uint32_t pendsv_pending_icsr(void) {
    __asm volatile("cpsid i\n");  // taken at once otherwise
    reg(kIcsr) = 1u << 28;
    const uint32_t icsr = reg(kIcsr);
    reg(kIcsr) = 1u << 27;
    __asm volatile("cpsie i\n");
    return icsr;
}

// The priority grouping, written with its key (and once without).
uint32_t set_priority_group(uint32_t group) {
    reg(kAircr) = (group & 7u) << 8;  // no key: ignored
    reg(kAircr) = kVectKey | (group & 7u) << 8;
    return reg(kAircr);
}

// A reset of the chip, as start-up libraries ask for it.
volatile uint32_t marker_in_bss;
void request_system_reset(void) {
    marker_in_bss = 0x1234;
    __asm volatile("dsb\n" ::: "memory");
    reg(kAircr) = kVectKey | (reg(kAircr) & (7u << 8)) | (1u << 2);
    __asm volatile("dsb\n" ::: "memory");
    for (;;) {
    }
}

// SysTick as a delay: the reference clock (HCLK/8, 1 MHz here) counts 1000
// a millisecond; each COUNTFLAG read as 1 is one. Returns CVR as it stood
// at the end.
uint32_t systick_delay_ms(uint32_t ms) {
    constexpr uint32_t kCsr = 0xE000E010, kRvr = 0xE000E014, kCvr = 0xE000E018;
    reg(kRvr) = 1000 - 1;
    reg(kCvr) = 0;
    reg(kCsr) = 1u;  // ENABLE, the reference clock, no interrupt
    for (uint32_t done = 0; done < ms;)
        if (reg(kCsr) & (1u << 16)) ++done;
    const uint32_t left = reg(kCvr);
    reg(kCsr) = 0;
    return left;
}

}  // extern "C"
