/*
 * stm32f1xx.h - tickwell's family entry point for the STM32F1 register headers.
 *
 * This is the project's own description of the registers, written from the
 * reference manual's tables. Firmware includes only this file; the build
 * picks the device with a -D define.
 */
#ifndef TICKWELL_STM32F1XX_H
#define TICKWELL_STM32F1XX_H

#if defined(STM32F103xB)
#include "stm32f103xb.h"
#else
#error "stm32f1xx.h: define the target device (only STM32F103xB is described)"
#endif

#ifndef STM32F1
#define STM32F1
#endif

/* Register access helpers; plain macros so they work the same in C and C++. */
#define SET_BIT(REG, BIT) ((REG) |= (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) &= ~(BIT))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define CLEAR_REG(REG) ((REG) = (0x0))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG))
#define MODIFY_REG(REG, CLEARMASK, SETMASK) WRITE_REG((REG), ((READ_REG(REG)) & (~(CLEARMASK))) | (SETMASK))

#endif /* TICKWELL_STM32F1XX_H */
