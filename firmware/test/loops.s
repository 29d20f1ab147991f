@ Loops of shapes the product does not contain, for the tests that run them
@ with the emulator's loop fast-forward on and off. The host calls each
@ routine on its own (r0-r3 as arguments) and compares the boards after it.
  .syntax unified
  .cpu cortex-m3
  .thumb
  .text

  .global loops_down_register
  .thumb_func
loops_down_register:            @ r0 -= 3 while the result stays above r1 (unsigned)
1:
  subs r0, #3
  cmp r0, r1
  bhi 1b
  bx lr

  .global loops_up_ram
  .thumb_func
loops_up_ram:                   @ [r0] += 5 while it stays below r1 (signed); r2 counts rounds
  movs r2, #0
1:
  ldr r3, [r0]
  adds r3, #5
  str r3, [r0]
  adds r2, #1
  cmp r3, r1
  blt 1b
  mov r0, r2
  bx lr

  .global loops_down_halfword
  .thumb_func
loops_down_halfword:            @ a halfword in RAM down by 7 to at most r1, a byte beside it up by 1
1:
  ldrh r3, [r0]
  subs r3, #7
  strh r3, [r0]
  ldrb r2, [r0, #2]
  adds r2, #1
  strb r2, [r0, #2]
  cmp r3, r1
  bgt 1b
  mov r0, r3
  bx lr

  .global loops_ram_flag
  .thumb_func
loops_ram_flag:                 @ waits for bit 0 of [r0] with no bound (nothing sets it)
1:
  ldr r3, [r0]
  lsls r3, r3, #31
  beq 1b
  bx lr

  .global loops_poll_bounded
  .thumb_func
loops_poll_bounded:             @ polls [r0] for the bits in r1 at most r2 times; r0: polls left
1:
  ldr r3, [r0]
  tst r3, r1
  bne 2f
  subs r2, #1
  bne 1b
2:
  mov r0, r2
  bx lr

  .global loops_poll_unbounded
  .thumb_func
loops_poll_unbounded:           @ polls [r0] until a bit in r1 is set
1:
  ldr r3, [r0]
  tst r3, r1
  beq 1b
  bx lr

  .global loops_read_data
  .thumb_func
loops_read_data:                @ reads the data register at [r0] r1 times, summing into r0
  mov r2, r0
  movs r0, #0
1:
  ldr r3, [r2, #4]
  add r0, r3
  subs r1, #1
  bne 1b
  bx lr

  .global loops_nested
  .thumb_func
loops_nested:                   @ r0 outer rounds of an inner count from r1 down; r3 sums the inner rounds
  movs r3, #0
1:
  mov r2, r1
2:
  adds r3, #1
  subs r2, #1
  bne 2b
  subs r0, #1
  bne 1b
  mov r0, r3
  bx lr

  .global loops_taken_branch
  .thumb_func
loops_taken_branch:             @ [r0] += 1 while below r1 (signed), staying in by a taken BLT to the body; r0: body rounds
  movs r2, #0
1:
  ldr r3, [r0]
  adds r3, #1
  str r3, [r0]
  cmp r3, r1
  blt 2f
  mov r0, r2
  bx lr
2:
  adds r2, #1
  b 1b

  .global loops_fill
  .thumb_func
loops_fill:                     @ r1 words from [r0] upward, the value from r2 growing by 3; r0: the end
1:
  str r2, [r0]
  adds r0, #4
  adds r2, #3
  subs r1, #1
  bne 1b
  bx lr

  .global loops_cycles_measured
  .thumb_func
loops_cycles_measured:          @ a countdown of r0 (at least 1) rounds timed as firmware does with the DWT; r0: CYCCNT after it
  ldr r1, =0xE000EDFC           @ DEMCR.TRCENA on
  ldr r2, [r1]
  orr r2, r2, #0x01000000
  str r2, [r1]
  ldr r1, =0xE0001000           @ CYCCNT = 0, then CTRL.CYCCNTENA on
  movs r2, #0
  str r2, [r1, #4]
  ldr r2, [r1]
  orr r2, r2, #1
  str r2, [r1]
1:
  subs r0, #1
  bne 1b
  ldr r0, [r1, #4]
  bx lr

  .global loops_cycles_wait
  .thumb_func
loops_cycles_wait:              @ polls CYCCNT until r0 cycles have passed since its first read; r0: the cycles seen
  ldr r1, =0xE0001000
  ldr r2, [r1, #4]
1:
  ldr r3, [r1, #4]
  subs r3, r3, r2
  cmp r3, r0
  blo 1b
  mov r0, r3
  bx lr
