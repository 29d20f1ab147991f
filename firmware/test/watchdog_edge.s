@ Linked into a test image only: each watchdog left to run out while the
@ core runs a straight line of one-cycle instructions, so that every core
@ cycle is an instruction boundary and the reset has one exact time to land.
@
@ From power-up the independent watchdog is started and reloaded with RLR 0
@ (/4: its reset one prescaled tick, 800 core cycles, after the LSI edge that
@ follows the reload); after its reset the window watchdog is activated with
@ T 0x40 (its reset one count, 4096 PCLK1 cycles, after the write); after
@ that one the core counts in a loop for ever. Each start clears the reset
@ flags, so each tells its own cause.
  .syntax unified
  .cpu cortex-m3
  .thumb
  .text

  .equ RCC_CSR, 0x40021024
  .equ RCC_APB1ENR, 0x4002101C
  .equ IWDG_KR, 0x40003000
  .equ WWDG_CR, 0x40002C00
  .equ RMVF, 1 << 24
  .equ IWDGRSTF, 1 << 29
  .equ WWDGRSTF, 1 << 30

  .global main
  .thumb_func
main:
  movw r0, #:lower16:RCC_CSR
  movt r0, #:upper16:RCC_CSR
  ldr r1, [r0]
  mov r2, #RMVF
  str r2, [r0]
  tst r1, #WWDGRSTF
  bne.w count
  tst r1, #IWDGRSTF
  bne.w window
  movw r2, #:lower16:IWDG_KR
  movt r2, #:upper16:IWDG_KR
  movw r3, #0xCCCC
  str r3, [r2]                  @ started
  movw r3, #0x5555
  str r3, [r2]                  @ PR and RLR unlocked
  movs r3, #0
  str r3, [r2, #8]              @ RLR 0
1:
  ldr r3, [r2, #12]             @ until RVU clears
  cmp r3, #0
  bne 1b
  movw r3, #0xAAAA
  str r3, [r2]                  @ reloaded with 0
  .rept 1200                    @ 1000 cycles at most to the reset
  nop
  .endr
  b .

window:
  movw r2, #:lower16:RCC_APB1ENR
  movt r2, #:upper16:RCC_APB1ENR
  ldr r3, [r2]
  orr r3, r3, #1 << 11          @ WWDGEN
  str r3, [r2]
  movw r2, #:lower16:WWDG_CR
  movt r2, #:upper16:WWDG_CR
  movs r3, #0xC0                @ WDGA, T 0x40: T6 falls at the next count
  str r3, [r2]
  .rept 4200
  nop
  .endr
  b .

count:
  movs r4, #0
1:
  adds r4, #1
  b 1b
