/*
 * core_cm3.h - tickwell's own minimal Cortex-M3 core header.
 *
 * Written for this project from the Cortex-M3 system control space tables
 * and the STM32F1 reference manual; only what the firmware actually touches.
 * Register qualifiers, a handful of single-instruction helpers and the
 * SysTick / SCB blocks. Interrupt controller helpers are deliberately absent.
 */
#ifndef TICKWELL_CORE_CM3_H
#define TICKWELL_CORE_CM3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Access qualifiers for memory-mapped registers. All of them are volatile so
 * the compiler never caches, merges or drops a hardware access. */
#define __I volatile const  /* read only */
#define __O volatile        /* write only */
#define __IO volatile       /* read / write */
#define __IM volatile const /* struct-member spellings of the same */
#define __OM volatile
#define __IOM volatile

/* Forced inline so these stay single instructions even at -O0. */
#define TW_CORE_INLINE static inline __attribute__((always_inline))

TW_CORE_INLINE void __NOP(void) {
    __asm volatile("nop");
}
TW_CORE_INLINE void __WFI(void) {
    __asm volatile("wfi" ::: "memory");
}
TW_CORE_INLINE void __WFE(void) {
    __asm volatile("wfe" ::: "memory");
}
TW_CORE_INLINE void __SEV(void) {
    __asm volatile("sev");
}

/* Barriers also clobber memory so the compiler cannot move accesses across. */
TW_CORE_INLINE void __ISB(void) {
    __asm volatile("isb" ::: "memory");
}
TW_CORE_INLINE void __DSB(void) {
    __asm volatile("dsb" ::: "memory");
}
TW_CORE_INLINE void __DMB(void) {
    __asm volatile("dmb" ::: "memory");
}

TW_CORE_INLINE void __enable_irq(void) {
    __asm volatile("cpsie i" ::: "memory");
}
TW_CORE_INLINE void __disable_irq(void) {
    __asm volatile("cpsid i" ::: "memory");
}
TW_CORE_INLINE void __enable_fault_irq(void) {
    __asm volatile("cpsie f" ::: "memory");
}
TW_CORE_INLINE void __disable_fault_irq(void) {
    __asm volatile("cpsid f" ::: "memory");
}

TW_CORE_INLINE uint32_t __get_PRIMASK(void) {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}

TW_CORE_INLINE void __set_PRIMASK(uint32_t v) {
    __asm volatile("msr primask, %0" : : "r"(v) : "memory");
}

TW_CORE_INLINE uint32_t __get_BASEPRI(void) {
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}

TW_CORE_INLINE void __set_BASEPRI(uint32_t v) {
    __asm volatile("msr basepri, %0" : : "r"(v) : "memory");
}

TW_CORE_INLINE uint32_t __get_CONTROL(void) {
    uint32_t v;
    __asm volatile("mrs %0, control" : "=r"(v));
    return v;
}

TW_CORE_INLINE uint32_t __get_MSP(void) {
    uint32_t v;
    __asm volatile("mrs %0, msp" : "=r"(v));
    return v;
}

TW_CORE_INLINE void __set_MSP(uint32_t v) {
    __asm volatile("msr msp, %0" : : "r"(v) : "memory");
}

/* Active exception number: 0 in thread mode, 16 + IRQ number in a handler. */
TW_CORE_INLINE uint32_t __get_IPSR(void) {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}

TW_CORE_INLINE uint32_t __REV(uint32_t v) {
    uint32_t r;
    __asm("rev %0, %1" : "=r"(r) : "r"(v));
    return r;
}

TW_CORE_INLINE uint32_t __RBIT(uint32_t v) {
    uint32_t r;
    __asm("rbit %0, %1" : "=r"(r) : "r"(v));
    return r;
}

/* ---- System control space ------------------------------------------------ */

#define SCS_BASE (0xE000E000UL)
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define SCB_BASE (SCS_BASE + 0x0D00UL)

typedef struct {
    __IO uint32_t CTRL; /* 0x00 control and status */
    __IO uint32_t LOAD; /* 0x04 reload value (24 bits) */
    __IO uint32_t VAL;  /* 0x08 current value, any write clears it */
    __I uint32_t CALIB; /* 0x0C calibration */
} SysTick_Type;

typedef struct {
    __I uint32_t CPUID;   /* 0x00 */
    __IO uint32_t ICSR;   /* 0x04 interrupt control and state */
    __IO uint32_t VTOR;   /* 0x08 vector table offset */
    __IO uint32_t AIRCR;  /* 0x0C needs the 0x05FA key on write */
    __IO uint32_t SCR;    /* 0x10 sleep control */
    __IO uint32_t CCR;    /* 0x14 configuration and control */
    __IO uint8_t SHP[12]; /* 0x18 handler priorities 4..15, byte addressable */
    __IO uint32_t SHCSR;  /* 0x24 */
    __IO uint32_t CFSR;   /* 0x28 configurable fault status */
    __IO uint32_t HFSR;   /* 0x2C */
    __IO uint32_t DFSR;   /* 0x30 */
    __IO uint32_t MMFAR;  /* 0x34 */
    __IO uint32_t BFAR;   /* 0x38 */
    __IO uint32_t AFSR;   /* 0x3C */
} SCB_Type;

#define SysTick ((SysTick_Type*)SysTick_BASE)
#define SCB ((SCB_Type*)SCB_BASE)

#define SysTick_CTRL_ENABLE_Pos (0U)
#define SysTick_CTRL_ENABLE_Msk (0x1UL << SysTick_CTRL_ENABLE_Pos)
#define SysTick_CTRL_TICKINT_Pos (1U)
#define SysTick_CTRL_TICKINT_Msk (0x1UL << SysTick_CTRL_TICKINT_Pos)
#define SysTick_CTRL_CLKSOURCE_Pos (2U)
#define SysTick_CTRL_CLKSOURCE_Msk (0x1UL << SysTick_CTRL_CLKSOURCE_Pos)
#define SysTick_CTRL_COUNTFLAG_Pos (16U)
#define SysTick_CTRL_COUNTFLAG_Msk (0x1UL << SysTick_CTRL_COUNTFLAG_Pos)
#define SysTick_LOAD_RELOAD_Pos (0U)
#define SysTick_LOAD_RELOAD_Msk (0xFFFFFFUL << SysTick_LOAD_RELOAD_Pos)

#define SCB_AIRCR_SYSRESETREQ_Pos (2U)
#define SCB_AIRCR_SYSRESETREQ_Msk (0x1UL << SCB_AIRCR_SYSRESETREQ_Pos)
#define SCB_AIRCR_VECTKEY_Pos (16U)
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFUL << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEY (0x05FAUL << SCB_AIRCR_VECTKEY_Pos)

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Layout guards: a slipped member would silently hit the wrong register. */
static_assert(offsetof(SysTick_Type, CTRL) == 0x00, "SysTick CTRL");
static_assert(offsetof(SysTick_Type, LOAD) == 0x04, "SysTick LOAD");
static_assert(offsetof(SysTick_Type, VAL) == 0x08, "SysTick VAL");
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C, "SysTick CALIB");
static_assert(offsetof(SCB_Type, CPUID) == 0x00, "SCB CPUID");
static_assert(offsetof(SCB_Type, ICSR) == 0x04, "SCB ICSR");
static_assert(offsetof(SCB_Type, VTOR) == 0x08, "SCB VTOR");
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C, "SCB AIRCR");
static_assert(offsetof(SCB_Type, SCR) == 0x10, "SCB SCR");
static_assert(offsetof(SCB_Type, CCR) == 0x14, "SCB CCR");
static_assert(offsetof(SCB_Type, SHP) == 0x18, "SCB SHP");
static_assert(offsetof(SCB_Type, SHCSR) == 0x24, "SCB SHCSR");
static_assert(offsetof(SCB_Type, CFSR) == 0x28, "SCB CFSR");
static_assert(offsetof(SCB_Type, HFSR) == 0x2C, "SCB HFSR");
static_assert(offsetof(SCB_Type, DFSR) == 0x30, "SCB DFSR");
static_assert(offsetof(SCB_Type, MMFAR) == 0x34, "SCB MMFAR");
static_assert(offsetof(SCB_Type, BFAR) == 0x38, "SCB BFAR");
static_assert(offsetof(SCB_Type, AFSR) == 0x3C, "SCB AFSR");
#endif

#endif /* TICKWELL_CORE_CM3_H */
