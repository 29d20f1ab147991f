@ Interrupts as the ARMv7-M Architecture Reference Manual gives them, for
@ the tests that pend them, mask them and time them. The host sets the
@ priorities, PRIGROUP and enables through the NVIC and SCB, then calls the
@ routines below (r0-r3 as arguments); main only waits.
@
@ Every handler here appends its exception number to irq_log as it starts
@ and the number + 0x100 as it ends, so that the log shows the order of
@ entries and which handler ran inside which.
  .syntax unified
  .cpu cortex-m3
  .thumb

  .equ ISPR0, 0xE000E200
  .equ STIR, 0xE000EF00

  .bss
  .align 2
  .global irq_log, irq_log_count, nest_pend, marker, marker_seen
irq_log:       .space 4 * 32
irq_log_count: .space 4
nest_pend:     .space 4        @ a line + 1 that WWDG's handler pends by STIR, 0 for none
marker:        .space 4        @ set by pend_then_mark right after its STIR store
marker_seen:   .space 4        @ marker as TAMPER's handler found it

  .text
@ log_number: appends r0 to irq_log (uses r1, r2).
  .thumb_func
log_number:
  ldr r1, =irq_log_count
  ldr r2, [r1]
  adds r2, #1
  str r2, [r1]
  subs r2, #1
  ldr r1, =irq_log
  str r0, [r1, r2, lsl #2]
  bx lr

@ A handler that logs its entry and exit; IPSR names it.
  .macro logging_handler name
  .global \name
  .thumb_func
\name:
  push {r4, lr}
  mrs r4, ipsr
  mov r0, r4
  bl log_number
  .endm
  .macro handler_end
  add r0, r4, #0x100
  bl log_number
  pop {r4, pc}
  .endm

  logging_handler WWDG_IRQHandler
  ldr r1, =nest_pend
  ldr r0, [r1]
  cbz r0, 1f
  movs r2, #0
  str r2, [r1]
  subs r0, #1
  ldr r1, =STIR
  str r0, [r1]
1:
  handler_end

  logging_handler PVD_IRQHandler
  handler_end

  logging_handler TAMPER_IRQHandler
  ldr r1, =marker
  ldr r0, [r1]
  ldr r1, =marker_seen
  str r0, [r1]
  handler_end

  logging_handler RTC_IRQHandler
  handler_end

  logging_handler PendSV_Handler
  handler_end

  logging_handler SysTick_Handler
  handler_end

@ pend_lines(mask): lines 0-31 in mask pended at once under PRIMASK, then
@ let go: the pending ones are taken from the CPSIE on.
  .global pend_lines
  .thumb_func
pend_lines:
  cpsid i
  ldr r1, =ISPR0
  str r0, [r1]
  cpsie i
  nop
  bx lr

@ masked_pend(primask, basepri, line): the masks set, the line pended by
@ STIR; returns how many log entries there are with the masks still set.
@ The masks are cleared after (and what waited is taken then).
  .global masked_pend
  .thumb_func
masked_pend:
  msr primask, r0
  msr basepri, r1
  ldr r3, =STIR
  str r2, [r3]
  dsb
  isb
  ldr r3, =irq_log_count
  ldr r0, [r3]
  movs r1, #0
  msr basepri, r1
  msr primask, r1
  nop
  bx lr

@ basepri_max(a, b): BASEPRI set to a, then BASEPRI_MAX written with b;
@ returns BASEPRI as it then reads (BASEPRI cleared after).
  .global basepri_max
  .thumb_func
basepri_max:
  msr basepri, r0
  msr basepri_max, r1
  mrs r0, basepri
  movs r1, #0
  msr basepri, r1
  bx lr

@ pend_then_mark(line): the line pended by STIR, then marker set by the
@ very next instruction: a handler taken at the boundary after the store
@ finds marker still 0.
  .global pend_then_mark
  .thumb_func
pend_then_mark:
  ldr r1, =marker
  movs r2, #0
  str r2, [r1]
  ldr r3, =STIR
  movs r2, #1
  str r0, [r3]
  str r2, [r1]
  nop
  nop
  bx lr

  .ltorg

@ Sleep. SysTick_Handler above logs 15.
  .equ SYST_CSR, 0xE000E010
  .equ SYST_RVR, 0xE000E014
  .equ SYST_CVR, 0xE000E018

@ wfi_until_tick(reload): SysTick started on HCLK with TICKINT and the
@ reload given, then WFI: the tick wakes the core, its handler runs, and
@ the routine returns. SysTick is stopped again.
  .global wfi_until_tick, wfi_here
  .thumb_func
wfi_until_tick:
  ldr r1, =SYST_RVR
  str r0, [r1]
  movs r2, #0
  str r2, [r1, #4]            @ CVR: cleared
  ldr r1, =SYST_CSR
  movs r2, #7                 @ ENABLE, TICKINT, CLKSOURCE HCLK
  str r2, [r1]
wfi_here:
  wfi
  movs r2, #0
  str r2, [r1]
  bx lr

@ wait_event(): the event register cleared (SEV, WFE), then WFE sleeps
@ until an event; PRIMASK set throughout, so no handler runs. Returns
@ ICSR as it then reads.
  .global wait_event
  .thumb_func
wait_event:
  cpsid i
  sev
  wfe
  wfe
  ldr r1, =0xE000ED04
  ldr r0, [r1]
  cpsie i
  bx lr

@ pend_then_mark_asleep(line): as pend_then_mark, for SLEEPONEXIT: the
@ handler's return sleeps before the marker is set.
  .global pend_then_mark_asleep
  .thumb_func
pend_then_mark_asleep:
  ldr r1, =marker
  movs r2, #0
  str r2, [r1]
  ldr r3, =STIR
  movs r2, #1
  str r0, [r3]
mark_here:
  str r2, [r1]
  bx lr
  .global mark_here

  .ltorg
