@ Instruction mixes whose cost the emulator's tests check against the
@ Cortex-M3 TRM's timing table. Each routine is called on its own by the
@ host and returns; its comment gives the cycles the table charges.
  .syntax unified
  .cpu cortex-m3
  .thumb
  .text

  .global cycles_alu
  .thumb_func
cycles_alu:                     @ 6 x 1, bx 3: 9
  movs r0, #1
  adds r0, #2
  lsls r0, r0, #1
  eor.w r1, r0, r0
  mov r2, r1
  cmp r0, r1
  bx lr

  .global cycles_load_run
  .thumb_func
cycles_load_run:                @ 2 + 1 + 1 + 1 (pipelined), bx 3: 8
  ldr r1, [sp]
  ldr r2, [sp, #4]
  ldrb r3, [sp, #8]
  ldrh.w r0, [sp, #2]
  bx lr

  .global cycles_load_dependent
  .thumb_func
cycles_load_dependent:          @ sub 1, mov 1, str 1, ldr 2 (after a store), ldr 2 (its address just loaded), add 1, bx 3: 11
  sub sp, #8
  mov r1, sp
  str r1, [sp]
  ldr r1, [sp]
  ldr r2, [r1, #4]
  add sp, #8
  bx lr

  .global cycles_stores
  .thumb_func
cycles_stores:                  @ sub 1, mov 1, movs 1, str 1, str 1, ldr 2, str reg 1 (pipelined), ldrb reg 2, add 1, bx 3: 14
  sub sp, #16
  mov r3, sp
  movs r1, #0
  str r0, [r3]
  strh r0, [r3, #4]
  ldr r2, [r3]
  str r2, [r3, r1]
  ldrb r2, [r3, r1]
  add sp, #16
  bx lr

  .global cycles_multiple
  .thumb_func
cycles_multiple:                @ sub 1, mov 1, stm 4, mov 1, ldm 4, push 3, pop 3, strd 3, ldrd 3, add 1, bx 3: 27
  sub sp, #16
  mov r3, sp
  stmia r3!, {r0, r1, r2}
  mov r3, sp
  ldmia r3, {r0, r1, r2}
  push {r4, r5}
  pop {r4, r5}
  strd r0, r1, [sp]
  ldrd r2, r3, [sp]
  add sp, #16
  bx lr

  .global cycles_branches
  .thumb_func
cycles_branches:                @ movs 1, cmp 1, bne 1 (not taken), beq 2, cbz 2, cbnz 1 (not taken), b.w 2, bx 3: 13
  movs r0, #0
  cmp r0, #0
  bne 9f
  beq 1f
  nop
1:
  cbz r0, 2f
  nop
2:
  cbnz r0, 9f
  b.w 3f
  nop
3:
  bx lr
9:
  udf #0

  .global cycles_calls
  .thumb_func
cycles_calls:                   @ push 2, bl 2, (bx 3), ldr 2, blx 3, (bx 3), pop {pc} 5: 20
  push {lr}
  bl cycles_leaf
  ldr r1, =cycles_leaf
  blx r1
  pop {pc}

  .thumb_func
cycles_leaf:
  bx lr

  .global cycles_wide_target
  .thumb_func
  .balign 4
cycles_wide_target:             @ b 2 + 1 (a 32-bit target at 4n+2), add.w 1, bx 3: 7
  b 1f
1:
  add.w r0, r0, #1
  bx lr

  .global cycles_multiply
  .thumb_func
cycles_multiply:                @ movs 1, movs 1, muls 1, mla 2, umull 5, smull 5, umlal 6, smlal 7, udiv 12, sdiv 12, bx 3: 55
  movs r1, #7
  movs r2, #3
  muls r1, r2, r1
  mla r3, r1, r2, r1
  umull r0, r3, r1, r2
  smull r0, r3, r1, r2
  umlal r0, r3, r1, r2
  smlal r0, r3, r1, r2
  udiv r0, r1, r2
  sdiv r0, r1, r2
  bx lr

  .global cycles_ldr_pc
  .thumb_func
cycles_ldr_pc:                  @ ldr pc 5, bx 3: 8
  ldr pc, 1f
  .balign 4
1:
  .word 2f + 1
2:
  bx lr

  .global cycles_it
  .thumb_func
cycles_it:                      @ movs 1, cmp 1, ite 0 (folded), moveq 1, movne 1 (skipped), cmp.w 1, it 1, addeq 1, bx 3: 10
  movs r0, #1
  cmp r0, #1
  ite eq
  moveq r1, #1
  movne r1, #2
  cmp.w r0, #1
  it eq
  addeq r1, r1, #1
  bx lr

  .global cycles_unaligned
  .thumb_func
cycles_unaligned:               @ sub 1, mov 1, ldr 2, ldrh 1 (pipelined), str 1, add 1, bx 3: 10
  sub sp, #8
  mov r3, sp
  ldr.w r1, [r3, #1]
  ldrh.w r2, [r3, #3]
  str.w r1, [r3, #1]
  add sp, #8
  bx lr

  .global cycles_peripheral
  .thumb_func
cycles_peripheral:              @ r0: USART2, r1: RCC. The accesses begin at 0, 5, 8, 10, 11; 16 in all.
  ldr r2, [r0]                  @ 2 + 1 wait (APB)
  adds r3, #1
  adds r3, #1
  ldr r2, [r0, #4]              @ 2 + 1 wait
  ldr r3, [r0]                  @ 1 (pipelined) + 1 wait
  ldr r2, [r1]                  @ 1 (pipelined), RCC is on AHB: no wait
  str r2, [r0, #24]             @ 1 + 1 wait
  bx lr

  .global cycles_svc
  .thumb_func
cycles_svc:                     @ svc 1, entry 12, the handler's bx 3, return 10, bx 3: 29
  svc #0
  bx lr

  .global cycles_svc_handler
  .thumb_func
cycles_svc_handler:
  bx lr

  .global cycles_it_branch
  .thumb_func
cycles_it_branch:               @ movs 1, cmp 1, it 0 (folded), bxeq 1 (skipped), movs 1, bx 3: 7
  movs r0, #1
  cmp r0, #0
  it eq
  bxeq lr
  .global cycles_it_branch_after
cycles_it_branch_after:
  movs r0, #2
  bx lr

  .global cycles_skipped_access
  .thumb_func
cycles_skipped_access:          @ r0 = 0, r1: a peripheral. The first load is skipped by its IT block,
  cmp r0, #0                    @ the second reads the same address: only it makes an access
  it ne
  ldrne r2, [r1]
  ldr r3, [r1]
  bx lr

  .global cycles_exact_then_registers
  .thumb_func
cycles_exact_then_registers:    @ r2: RCC, r3: RAM. Peripheral accesses at +0, +6, +10
  ldr r1, [r2]                  @ RCC
  str r0, [r3]                  @ RAM
  ldr r3, =0x40004408           @ the store's base reloaded
  str r0, [r3]                  @ USART2 BRR: by the registers alone, the store before too
  nop
  ldr r1, [r2]                  @ RCC again, past the part that needs the PC
  bx lr
  .ltorg

  .global cycles_reused_base
  .thumb_func
cycles_reused_base:             @ r3: a RAM address. ldr 2, ldr (literal) 1, ldr 2 + 1 wait, bx 3: 9; USART2 read at 3
  ldr r0, [r3]
  ldr r3, =0x40004400
  ldr r1, [r3]
  bx lr
  .ltorg
