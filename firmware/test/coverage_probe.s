/* Linked into a test image only: code whose every instruction's fate is
 * known, for the coverage recorder's tests. Each probe_ label names an
 * instruction the tests look up; the comments say whether it runs. */

  .syntax unified
  .cpu cortex-m3
  .thumb
  .section .text.probe,"ax",%progbits

  .global main
  .type main, %function
main:
  push  {r4, lr}
  movs  r0, #0
  cmp   r0, #0
  ite   eq
probe_then:
  moveq r1, #1                  /* runs */
probe_else:
  movne r1, #2                  /* skipped: Z is set */
  beq   probe_branch_target     /* taken */
probe_fallthrough:
  movs  r2, #3                  /* never runs */
probe_branch_target:
  bl    probe_called
  cmp   r0, #7
  bne   probe_not_taken_target  /* not taken: r0 is 7 */
  /* r3 = (r0 != 7), as an unoptimised build writes it */
  ite   ne
probe_bool_then:
  movne r3, #1                  /* skipped */
probe_bool_else:
  moveq r3, #0                  /* runs */
  uxtb  r3, r3
  cmp   r3, #0
  bne   probe_not_taken_target  /* not taken */
  ite   eq
  moveq r3, #1                  /* runs, but the compare below hides it */
probe_else_compared:
  movne r3, #0                  /* skipped */
  cmp   r3, #1
  ldr   r4, =0x60000004          /* a literal load: not the faulting one */
probe_before_fault:
  movs  r2, #1                  /* runs */
probe_fault:
  ldr   r0, [r4]                /* runs, and faults: nothing answers there */
probe_after_fault:
  movs  r2, #2                  /* never runs */
  pop   {r4, pc}
probe_not_taken_target:
  movs  r2, #4                  /* never runs */
  pop   {r4, pc}
  .ltorg
  .size main, .-main

  .type probe_called, %function
probe_called:
  movs  r0, #7
  bx    lr
  .size probe_called, .-probe_called

  .type probe_never_called, %function
probe_never_called:
  movs  r0, #9
  bx    lr
  .size probe_never_called, .-probe_never_called
