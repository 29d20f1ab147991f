@ Loops of the shapes ordinary firmware is made of, each run for ever by an
@ entry of its own (shape_*): the bench times them with the loop
@ fast-forward on and off, and the lockstep tests compare the two. An entry
@ sets up all it needs itself, so it may be started straight from reset
@ with none of the start-up code run, on a chip with 8 KiB of RAM.
  .syntax unified
  .cpu cortex-m3
  .thumb

  .bss
  .balign 4
shape_source:                   @ what the copies read
  .space 1024
shape_buffer:                   @ what the fills and copies write
  .space 1024

  .text

@ Fills the source with the byte `fill` and ends the string there, at a
@ place drawn from the generator in r5-r7 (0 to 1023): r1 is its start.
  .macro random_string fill
  ldr r0, =shape_source
  movs r1, #\fill
  mov r2, #1024
3:
  strb r1, [r0], #1
  subs r2, #1
  bne 3b
  mla r5, r5, r6, r7
  lsrs r2, r5, #22
  ldr r1, =shape_source
  movs r3, #0
  strb r3, [r1, r2]
  .endm

  .global shape_countdown
  .thumb_func
shape_countdown:                @ a delay: count a register down to 0
1:
  movw r0, #20000
2:
  subs r0, #1
  bne 2b
  b 1b

  .global shape_memset_bytes
  .thumb_func
shape_memset_bytes:             @ a byte at a time, the pointer post-indexed
1:
  ldr r0, =shape_buffer
  movs r1, #0x5A
  mov r2, #1000
2:
  strb r1, [r0], #1
  subs r2, #1
  bne 2b
  b 1b

  .global shape_memset_words
  .thumb_func
shape_memset_words:             @ four words a round at offsets, the pointer moved once
1:
  ldr r0, =shape_buffer
  ldr r1, =0xA5A5A5A5
  mov r2, #1024
2:
  str r1, [r0]
  str r1, [r0, #4]
  str r1, [r0, #8]
  str r1, [r0, #12]
  adds r0, #16
  subs r2, #16
  bne 2b
  b 1b

  .global shape_memset_stm
  .thumb_func
shape_memset_stm:               @ sixteen bytes a round by STMIA
1:
  ldr r0, =shape_buffer
  ldr r1, =0x11223344
  mov r2, r1
  mov r3, r1
  mov r4, r1
  movs r5, #64
2:
  stmia r0!, {r1-r4}
  subs r5, #1
  bne 2b
  b 1b

  .global shape_counter64
  .thumb_func
shape_counter64:                @ a 64-bit count (adds/adc) to a 64-bit bound, across a carry
1:
  movs r0, #0
  movt r0, #0xFFFF              @ 0xFFFF0000
  movs r1, #0
  mov r2, #0x10000              @ bound: 0x1_00010000
  movs r4, #1
2:
  adds r0, #1
  adc r1, r1, #0
  cmp r0, r2
  sbcs r3, r1, r4
  blo 2b
  b 1b

  .global shape_ldm_stm
  .thumb_func
shape_ldm_stm:                  @ a block copy, sixteen bytes a round by LDM/STM
1:
  ldr r0, =shape_buffer
  ldr r1, =shape_source
  movs r2, #64
2:
  ldmia r1!, {r3-r6}
  stmia r0!, {r3-r6}
  subs r2, #1
  bne 2b
  b 1b

  .global shape_leaf_call
  .thumb_func
shape_leaf_call:                @ a loop whose body calls a leaf function
1:
  movs r0, #0
  mov r4, #1000
2:
  bl shape_leaf
  subs r4, #1
  bne 2b
  b 1b

  .thumb_func
shape_leaf:
  adds r0, #3
  bx lr

  .global shape_checksum
  .thumb_func
shape_checksum:                 @ a sum of 2 KiB of flash, a word at a time, post-indexed
1:
  mov r0, #0x08000000
  add r1, r0, #2048
  movs r2, #0
2:
  ldr r3, [r0], #4
  add r2, r3
  cmp r0, r1
  bne 2b
  b 1b

  .global shape_strlen
  .thumb_func
shape_strlen:                   @ the length of a 999-byte string in RAM, a byte at a time
  ldr r0, =shape_source
  movs r1, #'a'
  movw r2, #999
3:
  strb r1, [r0], #1
  subs r2, #1
  bne 3b
  strb r2, [r0]
1:
  ldr r0, =shape_source
  mov r1, r0
2:
  ldrb r2, [r0], #1
  cmp r2, #0
  bne 2b
  subs r0, r1
  b 1b

  .global shape_memcpy_bytes
  .thumb_func
shape_memcpy_bytes:             @ a byte copy, source and destination post-indexed
1:
  ldr r0, =shape_buffer
  ldr r1, =shape_source
  mov r2, #1000
2:
  ldrb r3, [r1], #1
  strb r3, [r0], #1
  subs r2, #1
  bne 2b
  b 1b

  .global shape_copy_overlap
  .thumb_func
shape_copy_overlap:             @ a forward byte copy three bytes up inside its own source: it repeats the first three
  movs r4, #0
1:
  ldr r1, =shape_source
  add r0, r1, #3
  adds r4, #1                   @ three new bytes each pass
  strb r4, [r1]
  add r5, r4, #0x40
  strb r5, [r1, #1]
  add r5, r4, #0x80
  strb r5, [r1, #2]
  mov r2, #900
2:
  ldrb r3, [r1], #1
  strb r3, [r0], #1
  subs r2, #1
  bne 2b
  b 1b

  .global shape_move_down
  .thumb_func
shape_move_down:                @ memmove of overlapping words, from the top down (pre-indexed), a word up each pass
  movs r4, #0
1:
  ldr r1, =shape_buffer
  adds r4, #1
  str r4, [r1]
  add r1, #800
  add r0, r1, #4
  mov r2, #200
2:
  ldr r3, [r1, #-4]!
  str r3, [r0, #-4]!
  subs r2, #1
  bne 2b
  b 1b

  .global shape_strlen_random
  .thumb_func
shape_strlen_random:            @ strlen of a string whose end is drawn at random each pass
  ldr r5, =12345
  ldr r6, =1103515245
  movw r7, #12345
1:
  random_string 'a'
  mov r0, r1
2:
  ldrb r2, [r0], #1
  cmp r2, #0
  bne 2b
  subs r0, r1
  b 1b

  .global shape_strcpy
  .thumb_func
shape_strcpy:                   @ a copy up to and with the 0 that ends the string, its length drawn at random each pass
  ldr r5, =54321
  ldr r6, =1103515245
  movw r7, #12345
1:
  random_string 'b'
  ldr r0, =shape_buffer
2:
  ldrb r3, [r1], #1
  strb r3, [r0], #1
  cmp r3, #0
  bne 2b
  b 1b

  .global shape_find_byte
  .thumb_func
shape_find_byte:                @ memchr: a byte looked for in 1 KiB of pseudo-random bytes, another each pass
  ldr r0, =shape_source
  ldr r5, =777
  ldr r6, =1103515245
  movw r7, #12345
  mov r2, #1024
3:
  mla r5, r5, r6, r7
  lsrs r1, r5, #24
  strb r1, [r0], #1
  subs r2, #1
  bne 3b
  movs r4, #0
1:
  ldr r0, =shape_source
  mov r2, #1024
  adds r4, #1
  uxtb r1, r4
2:
  ldrb r3, [r0], #1
  cmp r3, r1
  beq 4f
  subs r2, #1
  bne 2b
4:
  b 1b

  .global shape_crc32
  .thumb_func
shape_crc32:                    @ CRC-32 of 256 bytes of flash, a bit at a time
1:
  mov r0, #0x08000000
  mov r1, #256
  mov r2, #0xFFFFFFFF
  ldr r5, =0xEDB88320
2:
  ldrb r3, [r0], #1
  eors r2, r3
  movs r4, #8
3:
  lsrs r2, #1
  it cs
  eorcs r2, r5
  subs r4, #1
  bne 3b
  subs r1, #1
  bne 2b
  b 1b

  .global shape_table_sum
  .thumb_func
shape_table_sum:                @ a sum of 256 words in RAM by an index register
  ldr r0, =shape_source         @ the table: a pseudo-random sequence
  movs r1, #1
  ldr r2, =69069
  movs r3, #0
3:
  mla r1, r1, r2, r3
  adds r1, #1
  str r1, [r0, r3, lsl #2]
  adds r3, #1
  cmp r3, #256
  blo 3b
1:
  ldr r1, =shape_source
  movs r0, #0
  movs r2, #0
2:
  ldr r3, [r1, r2, lsl #2]
  add r0, r3
  adds r2, #1
  cmp r2, #256
  blo 2b
  b 1b

  .global shape_gpio_poll
  .thumb_func
shape_gpio_poll:                @ waits for PB0 to read high (a button nothing presses)
  ldr r0, =0x40021018           @ RCC_APB2ENR: the port's clock on
  ldr r1, [r0]
  orr r1, #1 << 3
  str r1, [r0]
  ldr r0, =0x40010C08           @ GPIOB_IDR
1:
  ldr r1, [r0]
  lsls r1, r1, #31
  beq 1b
  b shape_gpio_poll

  .global shape_pin_edges
  .thumb_func
shape_pin_edges:                @ counts PB0's edges, waiting for each level in turn (a pin driven from outside)
  ldr r0, =0x40021018           @ RCC_APB2ENR: the port's clock on
  ldr r1, [r0]
  orr r1, #1 << 3
  str r1, [r0]
  ldr r0, =0x40010C08           @ GPIOB_IDR
  movs r2, #0
1:
  ldr r1, [r0]
  lsls r1, r1, #31
  beq 1b
  adds r2, #1
2:
  ldr r1, [r0]
  tst r1, #1
  bne 2b
  adds r2, #1
  b 1b

  .global shape_pwm_poll
  .thumb_func
shape_pwm_poll:                 @ counts the edges TIM2's PWM drives on PA0, reading them back through IDR
  ldr r0, =0x40021018           @ RCC_APB2ENR: GPIOA's clock on
  ldr r1, [r0]
  orr r1, #1 << 2
  str r1, [r0]
  ldr r1, [r0, #4]              @ RCC_APB1ENR: TIM2's
  orr r1, #1
  str r1, [r0, #4]
  ldr r0, =0x40010800           @ GPIOA_CRL: PA0 an alternate-function push-pull output
  ldr r1, [r0]
  bic r1, #0xF
  orr r1, #0xB
  str r1, [r0]
  ldr r0, =0x40000000           @ TIM2
  movw r1, #9999
  str r1, [r0, #0x2C]           @ ARR
  movw r1, #3000
  str r1, [r0, #0x34]           @ CCR1
  movs r1, #6 << 4              @ OC1M: PWM mode 1
  str r1, [r0, #0x18]           @ CCMR1
  movs r1, #1
  str r1, [r0, #0x20]           @ CCER: CC1E
  str r1, [r0]                  @ CR1: CEN
  ldr r0, =0x40010808           @ GPIOA_IDR
  movs r2, #0
1:
  ldr r1, [r0]
  lsls r1, r1, #31
  beq 1b
  adds r2, #1
2:
  ldr r1, [r0]
  lsls r1, r1, #31
  bne 2b
  adds r2, #1
  b 1b

  .global shape_usart_poll
  .thumb_func
shape_usart_poll:               @ waits for a byte on USART2 with a timeout, again and again
  ldr r0, =0x4002101C           @ RCC_APB1ENR: the USART's clock on
  ldr r1, [r0]
  orr r1, #1 << 17
  str r1, [r0]
  ldr r0, =0x40004400           @ USART2: SR, then CR1 at +12
  movw r1, #(1 << 13) | (1 << 2)
  str r1, [r0, #12]             @ UE and RE
1:
  ldr r2, =100000
2:
  ldr r3, [r0]
  tst r3, #1 << 5               @ RXNE
  bne 3f
  subs r2, #1
  bne 2b
3:
  b 1b
