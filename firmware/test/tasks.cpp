// Linked into a test image only: two tasks in Thread mode on the process
// stack, switched round-robin as an RTOS does it, written from the ARMv7-M
// Architecture Reference Manual: SysTick (1 kHz, TICKINT) pends PendSV,
// PendSV at the lowest priority saves r4-r11 on the task's stack and
// switches PSP; a task calls SVC, whose handler records what the entry
// left (LR 0xFFFFFFFD, the frame on PSP). Each board second task 0 prints
// both counts.
#include <stdint.h>

#include "console_text.h"
#include "stm32f1xx.h"
#include "uart.h"

namespace {

volatile uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

constexpr uint32_t kSysTickCsr = 0xE000E010, kSysTickRvr = 0xE000E014, kSysTickCvr = 0xE000E018;
constexpr uint32_t kIcsr = 0xE000ED04, kShpr3 = 0xE000ED20;
constexpr uint32_t kPendSvSet = 1u << 28;

using test_console::write_number;

}  // namespace

extern "C" {

// What a task's stack holds while it is switched out: r4-r11, then the frame.
constexpr unsigned kStackWords = 256;
__attribute__((aligned(8))) uint32_t task_stacks[2][kStackWords];
uint32_t task_sp[2];  // the saved PSP of each task
volatile uint32_t current_task;
volatile uint32_t task_count[2];
volatile uint32_t ticks, switches;

// What the SVC handler found: its LR, the stacked r0 (the SVC's argument
// by convention) and PC, and CONTROL as the handler reads it.
volatile uint32_t svc_calls, svc_exc_return, svc_r0, svc_control, svc_from_psp;

void SysTick_Handler(void) {
    ticks = ticks + 1;
    reg(kIcsr) = kPendSvSet;
}

__attribute__((naked)) void PendSV_Handler(void) {
    __asm volatile(
        "mrs r0, psp\n"
        "stmdb r0!, {r4-r11}\n"
        "ldr r1, =current_task\n"
        "ldr r2, [r1]\n"
        "ldr r3, =task_sp\n"
        "str r0, [r3, r2, lsl #2]\n"
        "eor r2, r2, #1\n"
        "str r2, [r1]\n"
        "ldr r0, [r3, r2, lsl #2]\n"
        "ldmia r0!, {r4-r11}\n"
        "msr psp, r0\n"
        "ldr r1, =switches\n"
        "ldr r2, [r1]\n"
        "adds r2, #1\n"
        "str r2, [r1]\n"
        "bx lr\n");
}

void record_svc(uint32_t* frame, uint32_t exc_return) {
    uint32_t control, psp;
    __asm volatile("mrs %0, control" : "=r"(control));
    __asm volatile("mrs %0, psp" : "=r"(psp));
    svc_calls = svc_calls + 1;
    svc_exc_return = exc_return;
    svc_r0 = frame[0];
    svc_control = control;
    svc_from_psp = reinterpret_cast<uint32_t>(frame) == psp;
}

__attribute__((naked)) void SVC_Handler(void) {
    __asm volatile(
        "tst lr, #4\n"
        "ite eq\n"
        "mrseq r0, msp\n"
        "mrsne r0, psp\n"
        "mov r1, lr\n"
        "push {r1, lr}\n"
        "bl record_svc\n"
        "pop {r1, pc}\n");
}

__attribute__((noinline)) void svc_call(uint32_t argument) {
    register uint32_t r0 __asm("r0") = argument;
    __asm volatile("svc #1" : : "r"(r0) : "memory");
}

void task1(void) {
    for (;;) task_count[1] = task_count[1] + 1;
}

void task0(void) {
    uint32_t printed = 0;
    for (;;) {
        task_count[0] = task_count[0] + 1;
        if (ticks / 1000 != printed) {
            printed = ticks / 1000;
            svc_call(printed);
            for (const char* s = "second "; *s != 0; ++s) uart2_write(*s);
            write_number(printed);
            uart2_write(' ');
            write_number(switches);
            uart2_write('\n');
        }
    }
}

int main(void) {
    uart2_init();
    // Task 1 starts from a frame as an exception entry would leave it, under r4-r11.
    uint32_t* sp = &task_stacks[1][kStackWords - 16];
    for (unsigned i = 0; i < 16; ++i) sp[i] = 0;
    sp[8 + 6] = reinterpret_cast<uint32_t>(&task1) & ~1u;  // PC
    sp[8 + 7] = 1u << 24;                                  // xPSR: Thumb
    task_sp[1] = reinterpret_cast<uint32_t>(sp);
    // PendSV lowest (0xF0), SysTick above it (0x80).
    reg(kShpr3) = 0x80F00000u;
    reg(kSysTickRvr) = 8000 - 1;  // 1 ms at the 8 MHz HCLK
    reg(kSysTickCvr) = 0;
    reg(kSysTickCsr) = 7;  // HCLK, TICKINT, ENABLE
    // Thread mode on PSP from here, in task 0.
    __asm volatile(
        "msr psp, %0\n"
        "movs r0, #2\n"
        "msr control, r0\n"
        "isb\n"
        "bl task0\n"
        :
        : "r"(&task_stacks[0][kStackWords])
        : "r0", "lr", "memory");
    return 0;
}
}
