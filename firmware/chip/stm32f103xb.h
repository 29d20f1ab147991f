/*
 * stm32f103xb.h - tickwell's register description of the STM32F103x8/xB
 * (medium-density performance line, Cortex-M3).
 *
 * This is the project's own description of the registers, written from the
 * reference manual's tables. Blocks are laid out exactly as in hardware,
 * reserved words included, and checked against the documented offsets at
 * compile time. Only peripherals the firmware uses (or is likely to) are here.
 */
#ifndef TICKWELL_STM32F103XB_H
#define TICKWELL_STM32F103XB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Interrupt numbers ---------------------------------------------------- */

/* Negative values are core exceptions; 0.. are the vector slots after them. */
typedef enum IRQn {
    /* These numbers sit 16 below the position in the vector table, because the table starts with
       the initial stack pointer and the core exceptions. NonMaskableInt at -14 is word 2, SysTick
       at -1 is word 15 and WWDG at 0 is word 16. The holes in the negative range are slots the
       core keeps reserved, so do not renumber to close them. */
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,

    /* From here on the value is wired into the silicon and also selects the NVIC bit: register n /
       32, bit n % 32. USART1 at 37 is bit 5 of the second enable word. The startup vector table
       has to list its handlers in this same order, otherwise an interrupt lands in a neighbour's
       handler. */
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    /* Both converters raise this one vector, so a handler has to look at the status of each to
       learn which one asked. */
    ADC1_2_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19, /* USB and CAN share these two vectors */
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    /* TIM1 spreads its events over four vectors, while TIM2 to TIM4 have one each. Code moved from
       TIM1 to a general purpose timer therefore has to sort out the cause from SR itself. */
    TIM1_BRK_IRQn = 24,
    TIM1_UP_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    /* Each I2C block has one vector for progress events and one for errors. They are switched on
       separately by I2C_CR2_ITEVTEN and I2C_CR2_ITERREN, so a driver that enables just the event
       side will not be interrupted by a NACK. */
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBWakeUp_IRQn = 42
} IRQn_Type;

/* Core configuration of this part. */
#define __CM3_REV 0x0100U
/* This group and IRQn_Type stand before the include of core_cm3.h because a CMSIS core header
   reads them while it is being compiled. Moved below the include, they would come too late to
   shape it. The include must in turn stay above the register blocks, since they use __IO, which is
   not defined here. */
#define __MPU_PRESENT 0U
/* Four bits give 16 levels, 0 being the most urgent. A level has to be shifted left by 8 - 4 = 4
   before it goes into a raw priority byte: level 5 is stored as 0x50. An unshifted 0x05 would lose
   its bits and act as level 0. */
#define __NVIC_PRIO_BITS 4U /* only the top 4 bits of each priority byte exist */
/* Zero tells a CMSIS core header to supply its own SysTick_Config helper instead of expecting one
   from the chip vendor. */
#define __Vendor_SysTickConfig 0U

#ifdef __cplusplus
}
#endif

#include "core_cm3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Register blocks ------------------------------------------------------ */

typedef struct {
    /* A block is laid over a fixed address rather than allocated, so member order is the address
       map. Each member is 32 bits wide, which makes the offset four times the index: CFGR is
       second, at 0x40021000 + 4 = 0x40021004. The __IO qualifier makes the compiler perform every
       access, which polling loops on ready flags depend on. */
    __IO uint32_t CR;       /* 0x00 clock control */
    __IO uint32_t CFGR;     /* 0x04 clock configuration */
    __IO uint32_t CIR;      /* 0x08 clock interrupt */
    /* A reset bit holds its peripheral in reset for as long as it stays 1. Code must set the bit
       and then clear it again before using the block, and must set up that block's registers
       afresh. */
    __IO uint32_t APB2RSTR; /* 0x0C */
    __IO uint32_t APB1RSTR; /* 0x10 */
    /* The three ENR registers gate the clock of each peripheral. Until its bit is set a block
       ignores writes and reads back as zero, so the enable has to come before the first access to
       that block. */
    __IO uint32_t AHBENR;   /* 0x14 */
    __IO uint32_t APB2ENR;  /* 0x18 */
    __IO uint32_t APB1ENR;  /* 0x1C */
    /* Unlike the other RCC registers this one belongs to the backup domain. It survives a system
       reset and is write protected until backup access is unlocked through the power controller,
       so a value found here at startup may stem from an earlier run. */
    __IO uint32_t BDCR;     /* 0x20 backup domain control */
    __IO uint32_t CSR;      /* 0x24 control / reset flags */
} RCC_TypeDef;

/* One GPIO port. Pin configuration is split over two registers, while the data registers hold one
   bit per pin in their low 16 bits. */
typedef struct {
    __IO uint32_t CRL;  /* 0x00 mode/config, pins 0..7 */
    __IO uint32_t CRH;  /* 0x04 mode/config, pins 8..15 */
    __IO uint32_t IDR;  /* 0x08 */
    /* Does double duty: it drives output pins, and for pins set to pull-up/down input its bit
       picks the direction, 1 for up and 0 for down. A read-modify-write here can undo a change
       made by an interrupt between the read and the write, which is what BSRR and BRR avoid. */
    __IO uint32_t ODR;  /* 0x0C */
    __IO uint32_t BSRR; /* 0x10 atomic set (low half) / reset (high half) */
    __IO uint32_t BRR;  /* 0x14 atomic reset */
    __IO uint32_t LCKR; /* 0x18 */
} GPIO_TypeDef;

/* Pin remapping and the choice of port behind each external interrupt line. The registers accept
   writes once RCC_APB2ENR_AFIOEN is set. */
typedef struct {
    __IO uint32_t EVCR;      /* 0x00 */
    __IO uint32_t MAPR;      /* 0x04 */
    __IO uint32_t EXTICR[4]; /* 0x08..0x14 */
    /* Holds the gap open so that MAPR2 lands at 0x1C; without it MAPR2 would sit at 0x18. */
    uint32_t RESERVED0;      /* 0x18 */
    __IO uint32_t MAPR2;     /* 0x1C */
} AFIO_TypeDef;

/* One serial port. The layout is the same for all three instances, but USART1 hangs on APB2 and
   USART2 and USART3 on APB1, so the same BRR value gives different baud rates when the two buses
   run at different speeds. */
typedef struct {
    __IO uint32_t SR;   /* 0x00 */
    /* Two hardware registers behind one address: a write goes to the transmitter and a read takes
       from the receiver. Reading has a side effect, as it clears RXNE, so a stray read, even from
       a debugger window, can lose a received byte. */
    __IO uint32_t DR;   /* 0x04 */
    __IO uint32_t BRR;  /* 0x08 */
    __IO uint32_t CR1;  /* 0x0C */
    __IO uint32_t CR2;  /* 0x10 */
    __IO uint32_t CR3;  /* 0x14 */
    __IO uint32_t GTPR; /* 0x18 guard time / prescaler */
} USART_TypeDef;

/* One I2C master/slave block. Status is split over SR1 and SR2, and the order in which the two are
   read matters because it clears flags. */
typedef struct {
    __IO uint32_t CR1;   /* 0x00 */
    __IO uint32_t CR2;   /* 0x04 */
    __IO uint32_t OAR1;  /* 0x08 */
    __IO uint32_t OAR2;  /* 0x0C */
    __IO uint32_t DR;    /* 0x10 */
    __IO uint32_t SR1;   /* 0x14 */
    __IO uint32_t SR2;   /* 0x18 */
    /* CCR, TRISE and the FREQ field in CR2 are all derived from the APB1 clock. They must be
       recomputed together whenever that clock changes, or the bus speed and edge timing drift
       apart. */
    __IO uint32_t CCR;   /* 0x1C clock control */
    __IO uint32_t TRISE; /* 0x20 */
} I2C_TypeDef;

/* The flash controller, not the memory. It sets the read timing through ACR and runs erase and
   programming through KEYR, CR, AR and SR. */
typedef struct {
    __IO uint32_t ACR;     /* 0x00 access control (wait states, prefetch) */
    /* Takes the two unlock keys one after the other. They are not stored, so a read does not give
       them back. */
    __IO uint32_t KEYR;    /* 0x04 */
    __IO uint32_t OPTKEYR; /* 0x08 */
    __IO uint32_t SR;      /* 0x0C */
    __IO uint32_t CR;      /* 0x10 */
    /* Address of the page to erase. It is loaded after FLASH_CR_PER is set and before
       FLASH_CR_STRT starts the erase. */
    __IO uint32_t AR;      /* 0x14 */
    uint32_t RESERVED0;    /* 0x18 */
    __IO uint32_t OBR;     /* 0x1C option bytes, read only */
    __IO uint32_t WRPR;    /* 0x20 write protection, read only */
} FLASH_TypeDef;

/* Advanced (TIM1) and general purpose (TIM2..4) timers share one layout;
 * RCR and BDTR only do something on TIM1. */
typedef struct {
    /* The registers are spaced 32 bits apart although the counter, prescaler and compare values
       are 16 bits wide. Anything above 0xFFFF written to CNT, PSC, ARR or a CCR loses its upper
       half. */
    __IO uint32_t CR1;   /* 0x00 */
    __IO uint32_t CR2;   /* 0x04 */
    __IO uint32_t SMCR;  /* 0x08 */
    __IO uint32_t DIER;  /* 0x0C */
    __IO uint32_t SR;    /* 0x10 */
    __IO uint32_t EGR;   /* 0x14 */
    __IO uint32_t CCMR1; /* 0x18 */
    __IO uint32_t CCMR2; /* 0x1C */
    __IO uint32_t CCER;  /* 0x20 */
    __IO uint32_t CNT;   /* 0x24 */
    /* The counter clock is divided by PSC + 1 and a period lasts ARR + 1 counts, so both registers
       take one less than the wanted factor. With a 72 MHz timer clock, PSC = 7199 gives 10 kHz and
       ARR = 9 then gives one update per millisecond. */
    __IO uint32_t PSC;   /* 0x28 */
    __IO uint32_t ARR;   /* 0x2C */
    __IO uint32_t RCR;   /* 0x30 */
    __IO uint32_t CCR1;  /* 0x34 */
    __IO uint32_t CCR2;  /* 0x38 */
    __IO uint32_t CCR3;  /* 0x3C */
    __IO uint32_t CCR4;  /* 0x40 */
    __IO uint32_t BDTR;  /* 0x44 */
    __IO uint32_t DCR;   /* 0x48 */
    __IO uint32_t DMAR;  /* 0x4C */
} TIM_TypeDef;

/* The I2S registers exist in the layout but are unused on this density. */
typedef struct {
    /* One SPI block. SPI1 sits on APB2 and SPI2 on APB1, so an equal BR field can mean different
       bit rates on the two. */
    __IO uint32_t CR1;     /* 0x00 */
    __IO uint32_t CR2;     /* 0x04 */
    __IO uint32_t SR;      /* 0x08 */
    /* As on the USART, writes go to the transmit buffer and reads come from the receive buffer.
       Every frame clocked out also brings one in, so a write is paired with a read even if the
       incoming data is of no interest. */
    __IO uint32_t DR;      /* 0x0C */
    __IO uint32_t CRCPR;   /* 0x10 */
    __IO uint32_t RXCRCR;  /* 0x14 */
    __IO uint32_t TXCRCR;  /* 0x18 */
    __IO uint32_t I2SCFGR; /* 0x1C */
    __IO uint32_t I2SPR;   /* 0x20 */
} SPI_TypeDef;

/* ---- Memory map ----------------------------------------------------------- */

#define FLASH_BASE (0x08000000UL)
/* Address of the last byte, not one past it: 0x08000000 + 0x20000 - 1. A size computed from it
   needs the 1 added back. */
#define FLASH_BANK1_END (0x0801FFFFUL) /* 128 KiB part; the C8 is sold as 64 KiB */
#define SRAM_BASE (0x20000000UL)
#define PERIPH_BASE (0x40000000UL)
/* Bit-band aliases: every bit of the region's first megabyte appears as a word of its own, at
   alias base + byte offset * 32 + bit * 4. For bit 13 of GPIOC ODR at 0x4001100C that is
   0x42000000 + 0x220180 + 0x34 = 0x422201B4. Writing 0 or 1 there changes that single bit without
   a read-modify-write in software. */
#define SRAM_BB_BASE (0x22000000UL)
#define PERIPH_BB_BASE (0x42000000UL)

/* The bus a peripheral hangs on decides more than its address. It also decides which enable and
   reset register holds its bit and which prescaler, PPRE1 or PPRE2, feeds it. */
#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000UL)
#define AHBPERIPH_BASE (PERIPH_BASE + 0x00020000UL)

#define TIM2_BASE (APB1PERIPH_BASE + 0x0000UL)
#define TIM3_BASE (APB1PERIPH_BASE + 0x0400UL)
#define TIM4_BASE (APB1PERIPH_BASE + 0x0800UL)
#define SPI2_BASE (APB1PERIPH_BASE + 0x3800UL)
#define USART2_BASE (APB1PERIPH_BASE + 0x4400UL)
#define USART3_BASE (APB1PERIPH_BASE + 0x4800UL)
#define I2C1_BASE (APB1PERIPH_BASE + 0x5400UL)
#define I2C2_BASE (APB1PERIPH_BASE + 0x5800UL)

#define AFIO_BASE (APB2PERIPH_BASE + 0x0000UL)
/* Ports follow each other at steps of 0x400, so a port can be computed from its index: GPIOA_BASE
   + 2 * 0x400 = 0x40011000 is GPIOC. */
#define GPIOA_BASE (APB2PERIPH_BASE + 0x0800UL)
#define GPIOB_BASE (APB2PERIPH_BASE + 0x0C00UL)
#define GPIOC_BASE (APB2PERIPH_BASE + 0x1000UL)
#define GPIOD_BASE (APB2PERIPH_BASE + 0x1400UL)
#define GPIOE_BASE (APB2PERIPH_BASE + 0x1800UL)
/* TIM1 is on APB2 although TIM2 to TIM4 are on APB1. Its enable bit is therefore in APB2ENR, and
   its clock follows PPRE2. */
#define TIM1_BASE (APB2PERIPH_BASE + 0x2C00UL)
#define SPI1_BASE (APB2PERIPH_BASE + 0x3000UL)
#define USART1_BASE (APB2PERIPH_BASE + 0x3800UL)

#define RCC_BASE (AHBPERIPH_BASE + 0x1000UL)
/* FLASH_BASE is where code and constants live. Casting that address to FLASH_TypeDef by mistake
   would treat the start of the program as registers. */
#define FLASH_R_BASE (AHBPERIPH_BASE + 0x2000UL) /* the interface, not the array */

/* These names are pointer expressions, used as TIM2->CR1. The preprocessor cannot evaluate the
   cast, so an #if that compares addresses has to use the _BASE names instead. */
#define TIM2 ((TIM_TypeDef*)TIM2_BASE)
#define TIM3 ((TIM_TypeDef*)TIM3_BASE)
#define TIM4 ((TIM_TypeDef*)TIM4_BASE)
#define SPI2 ((SPI_TypeDef*)SPI2_BASE)
#define USART2 ((USART_TypeDef*)USART2_BASE)
#define USART3 ((USART_TypeDef*)USART3_BASE)
#define I2C1 ((I2C_TypeDef*)I2C1_BASE)
#define I2C2 ((I2C_TypeDef*)I2C2_BASE)
#define AFIO ((AFIO_TypeDef*)AFIO_BASE)
#define GPIOA ((GPIO_TypeDef*)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef*)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef*)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef*)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef*)GPIOE_BASE)
#define TIM1 ((TIM_TypeDef*)TIM1_BASE)
#define SPI1 ((SPI_TypeDef*)SPI1_BASE)
#define USART1 ((USART_TypeDef*)USART1_BASE)
#define RCC ((RCC_TypeDef*)RCC_BASE)
#define FLASH ((FLASH_TypeDef*)FLASH_R_BASE)

/* ---- RCC bits ------------------------------------------------------------- */

/* CR */
#define RCC_CR_HSION_Pos (0U)
/* The pattern for all fields below: _Pos is the shift, _Msk the field in place, and the bare name
   equals the mask. A multi-bit field is changed by clearing the mask and then adding the shifted
   value. Setting HSITRIM to 16 means clearing 0xF8 and adding 16 << 3 = 0x80; just OR-ing would
   mix the new value with the old one. */
#define RCC_CR_HSION_Msk (0x1UL << RCC_CR_HSION_Pos)
#define RCC_CR_HSION RCC_CR_HSION_Msk
#define RCC_CR_HSIRDY_Pos (1U)
/* Set by hardware once the oscillator is stable. Wait for it before selecting HSI as the system
   clock; the same goes for HSERDY and PLLRDY with their own sources. */
#define RCC_CR_HSIRDY_Msk (0x1UL << RCC_CR_HSIRDY_Pos)
#define RCC_CR_HSIRDY RCC_CR_HSIRDY_Msk
#define RCC_CR_HSITRIM_Pos (3U)
#define RCC_CR_HSITRIM_Msk (0x1FUL << RCC_CR_HSITRIM_Pos)
#define RCC_CR_HSITRIM RCC_CR_HSITRIM_Msk
#define RCC_CR_HSICAL_Pos (8U)
/* Factory calibration, loaded by hardware at reset. It is read only, so a write to CR leaves it
   alone. */
#define RCC_CR_HSICAL_Msk (0xFFUL << RCC_CR_HSICAL_Pos)
#define RCC_CR_HSICAL RCC_CR_HSICAL_Msk
#define RCC_CR_HSEON_Pos (16U)
/* With no crystal fitted or a dead one, HSERDY stays 0. A wait for it needs a limit and a fallback
   such as HSI, or startup hangs here. */
#define RCC_CR_HSEON_Msk (0x1UL << RCC_CR_HSEON_Pos)
#define RCC_CR_HSEON RCC_CR_HSEON_Msk
#define RCC_CR_HSERDY_Pos (17U)
#define RCC_CR_HSERDY_Msk (0x1UL << RCC_CR_HSERDY_Pos)
#define RCC_CR_HSERDY RCC_CR_HSERDY_Msk
#define RCC_CR_HSEBYP_Pos (18U)
/* For a ready-made clock signal on OSC_IN instead of a crystal. It can be changed only while HSE
   is off, so it has to be set before HSEON. */
#define RCC_CR_HSEBYP_Msk (0x1UL << RCC_CR_HSEBYP_Pos)
#define RCC_CR_HSEBYP RCC_CR_HSEBYP_Msk
#define RCC_CR_CSSON_Pos (19U)
/* Turns on the watch over HSE. If HSE fails, hardware falls back to HSI and raises the
   non-maskable interrupt, so a working NMI handler that clears the failure flag in CIR has to be
   in place. */
#define RCC_CR_CSSON_Msk (0x1UL << RCC_CR_CSSON_Pos)
#define RCC_CR_CSSON RCC_CR_CSSON_Msk
#define RCC_CR_PLLON_Pos (24U)
/* The source, HSE divider and multiplier in CFGR are frozen while the PLL runs. Set PLLSRC,
   PLLXTPRE and PLLMULL first, then PLLON, then wait for PLLRDY, and switch SW last. */
#define RCC_CR_PLLON_Msk (0x1UL << RCC_CR_PLLON_Pos)
#define RCC_CR_PLLON RCC_CR_PLLON_Msk
#define RCC_CR_PLLRDY_Pos (25U)
#define RCC_CR_PLLRDY_Msk (0x1UL << RCC_CR_PLLRDY_Pos)
#define RCC_CR_PLLRDY RCC_CR_PLLRDY_Msk

/* CFGR */
#define RCC_CFGR_SW_Pos (0U)
/* SW is the request and SWS, two bits higher, reports what is really in use. After writing SW,
   code has to wait until SWS agrees before it relies on the new speed. */
#define RCC_CFGR_SW_Msk (0x3UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW RCC_CFGR_SW_Msk
/* The _0 and _1 names, here and in other fields, are the single bits of the field, not the values
   0 and 1. RCC_CFGR_SW_1 is the value 2 and so equals RCC_CFGR_SW_PLL. */
#define RCC_CFGR_SW_0 (0x1UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_1 (0x2UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_HSI (0x0UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_HSE (0x1UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_PLL (0x2UL << RCC_CFGR_SW_Pos)

#define RCC_CFGR_SWS_Pos (2U)
/* Compare the masked field with the SWS names and not with the SW ones. For the PLL the masked
   value is 0x8, while RCC_CFGR_SW_PLL is 0x2; a loop waiting for the latter would not end, since
   the mask lets through nothing but 0x0, 0x4, 0x8 and 0xC. */
#define RCC_CFGR_SWS_Msk (0x3UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS RCC_CFGR_SWS_Msk
#define RCC_CFGR_SWS_0 (0x1UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_1 (0x2UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_HSI (0x0UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_HSE (0x1UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_PLL (0x2UL << RCC_CFGR_SWS_Pos)

#define RCC_CFGR_HPRE_Pos (4U)
/* The code is not the divisor. The top bit switches division on and the low three bits choose how
   much, so 0x0 to 0x7 all leave the clock undivided. */
#define RCC_CFGR_HPRE_Msk (0xFUL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE RCC_CFGR_HPRE_Msk
#define RCC_CFGR_HPRE_0 (0x1UL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_1 (0x2UL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_2 (0x4UL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_3 (0x8UL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV1 (0x0UL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV2 (0x8UL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV4 (0x9UL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV8 (0xAUL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV16 (0xBUL << RCC_CFGR_HPRE_Pos)
/* The scale jumps from 16 straight to 64, as there is no divide by 32. A formula such as 2 <<
   (code & 7) holds up to DIV16 and is then off by a factor of two: code 0xC gives 32 instead of
   64. */
#define RCC_CFGR_HPRE_DIV64 (0xCUL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV128 (0xDUL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV256 (0xEUL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE_DIV512 (0xFUL << RCC_CFGR_HPRE_Pos)

/* APB1 must stay at or below 36 MHz, so PPRE1 is DIV2 at 72 MHz. */
#define RCC_CFGR_PPRE1_Pos (8U)
/* Same scheme with three bits: 0x4 switches division on and the low two bits pick 2, 4, 8 or 16.
   The limit has to hold at every moment, so this prescaler is set before SW moves the system to
   the fast clock. */
#define RCC_CFGR_PPRE1_Msk (0x7UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1 RCC_CFGR_PPRE1_Msk
#define RCC_CFGR_PPRE1_0 (0x1UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_1 (0x2UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_2 (0x4UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV1 (0x0UL << RCC_CFGR_PPRE1_Pos)
/* Timers on a divided bus run at twice the bus clock. At 72 MHz with DIV2, APB1 peripherals get 36
   MHz while TIM2 to TIM4 still count at 72 MHz. Code that computes PSC from the plain APB1 clock
   would be off by two. */
#define RCC_CFGR_PPRE1_DIV2 (0x4UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV4 (0x5UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV8 (0x6UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV16 (0x7UL << RCC_CFGR_PPRE1_Pos)

#define RCC_CFGR_PPRE2_Pos (11U)
/* APB2 may run at the full 72 MHz, so DIV1 is allowed here where PPRE1 needs DIV2. TIM1 follows
   the same doubling rule as soon as this is not DIV1. */
#define RCC_CFGR_PPRE2_Msk (0x7UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2 RCC_CFGR_PPRE2_Msk
#define RCC_CFGR_PPRE2_0 (0x1UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_1 (0x2UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_2 (0x4UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV1 (0x0UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV2 (0x4UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV4 (0x5UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV8 (0x6UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV16 (0x7UL << RCC_CFGR_PPRE2_Pos)

#define RCC_CFGR_ADCPRE_Pos (14U)
/* The ADC clock has to stay at or below 14 MHz. From an APB2 clock of 72 MHz, DIV6 gives 12 MHz
   and is the fastest that fits, since DIV4 would give 18 MHz. */
#define RCC_CFGR_ADCPRE_Msk (0x3UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_CFGR_ADCPRE RCC_CFGR_ADCPRE_Msk
#define RCC_CFGR_ADCPRE_0 (0x1UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_CFGR_ADCPRE_1 (0x2UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_CFGR_ADCPRE_DIV2 (0x0UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_CFGR_ADCPRE_DIV4 (0x1UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_CFGR_ADCPRE_DIV6 (0x2UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_CFGR_ADCPRE_DIV8 (0x3UL << RCC_CFGR_ADCPRE_Pos)

#define RCC_CFGR_PLLSRC_Pos (16U) /* 0: HSI/2, 1: HSE (after PLLXTPRE) */
/* The internal source reaches the PLL as 8 / 2 = 4 MHz, so even x16 ends at 64 MHz. The full 72
   MHz therefore needs HSE, for example 8 MHz times 9. */
#define RCC_CFGR_PLLSRC_Msk (0x1UL << RCC_CFGR_PLLSRC_Pos)
#define RCC_CFGR_PLLSRC RCC_CFGR_PLLSRC_Msk

#define RCC_CFGR_PLLXTPRE_Pos (17U) /* 1: HSE halved before the PLL */
#define RCC_CFGR_PLLXTPRE_Msk (0x1UL << RCC_CFGR_PLLXTPRE_Pos)
#define RCC_CFGR_PLLXTPRE RCC_CFGR_PLLXTPRE_Msk

/* Field value n selects multiply-by n+2; 0xF also means x16. */
#define RCC_CFGR_PLLMULL_Pos (18U)
/* For x9 the field value is 7, in place 7 << 18 = 0x1C0000, which is RCC_CFGR_PLLMULL9. An 8 MHz
   input then gives 72 MHz. The hardware does not refuse a product above 72 MHz, so the check is up
   to whoever picks the factor. */
#define RCC_CFGR_PLLMULL_Msk (0xFUL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL RCC_CFGR_PLLMULL_Msk
#define RCC_CFGR_PLLMULL_0 (0x1UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL_1 (0x2UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL_2 (0x4UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL_3 (0x8UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL2 (0x0UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL3 (0x1UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL4 (0x2UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL5 (0x3UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL6 (0x4UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL7 (0x5UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL8 (0x6UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL9 (0x7UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL10 (0x8UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL11 (0x9UL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL12 (0xAUL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL13 (0xBUL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL14 (0xCUL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL15 (0xDUL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_PLLMULL16 (0xEUL << RCC_CFGR_PLLMULL_Pos)

#define RCC_CFGR_USBPRE_Pos (22U) /* 0: PLL/1.5 (72 MHz -> 48 MHz), 1: PLL/1 */
/* USB needs exactly 48 MHz, which leaves a PLL output of 72 or 48 MHz to choose from. Set this
   before RCC_APB1ENR_USBEN, because it must not change while the USB clock is on. */
#define RCC_CFGR_USBPRE_Msk (0x1UL << RCC_CFGR_USBPRE_Pos)
#define RCC_CFGR_USBPRE RCC_CFGR_USBPRE_Msk

#define RCC_CFGR_MCO_Pos (24U)
/* Puts an internal clock on PA8, which must be set to alternate push-pull. The top bit enables the
   output, so the codes 0x1 to 0x3 give no clock, just like NOCLOCK. */
#define RCC_CFGR_MCO_Msk (0x7UL << RCC_CFGR_MCO_Pos)
#define RCC_CFGR_MCO RCC_CFGR_MCO_Msk
#define RCC_CFGR_MCO_0 (0x1UL << RCC_CFGR_MCO_Pos)
#define RCC_CFGR_MCO_1 (0x2UL << RCC_CFGR_MCO_Pos)
#define RCC_CFGR_MCO_2 (0x4UL << RCC_CFGR_MCO_Pos)
#define RCC_CFGR_MCO_NOCLOCK (0x0UL << RCC_CFGR_MCO_Pos)
#define RCC_CFGR_MCO_SYSCLK (0x4UL << RCC_CFGR_MCO_Pos)
#define RCC_CFGR_MCO_HSI (0x5UL << RCC_CFGR_MCO_Pos)
#define RCC_CFGR_MCO_HSE (0x6UL << RCC_CFGR_MCO_Pos)
/* The PLL is halved because a pin cannot carry the full rate: 72 MHz shows up as 36 MHz on a
   scope. */
#define RCC_CFGR_MCO_PLLCLK_DIV2 (0x7UL << RCC_CFGR_MCO_Pos)

/* AHBENR */
#define RCC_AHBENR_DMA1EN_Pos (0U)
#define RCC_AHBENR_DMA1EN_Msk (0x1UL << RCC_AHBENR_DMA1EN_Pos)
#define RCC_AHBENR_DMA1EN RCC_AHBENR_DMA1EN_Msk
#define RCC_AHBENR_SRAMEN_Pos (2U)
/* This bit and FLITFEN matter in sleep mode, where they keep SRAM and the flash interface clocked.
   Both are set after reset, giving AHBENR the value 0x14. Add other bits with |=, as a plain
   assignment would drop them. */
#define RCC_AHBENR_SRAMEN_Msk (0x1UL << RCC_AHBENR_SRAMEN_Pos)
#define RCC_AHBENR_SRAMEN RCC_AHBENR_SRAMEN_Msk
#define RCC_AHBENR_FLITFEN_Pos (4U)
#define RCC_AHBENR_FLITFEN_Msk (0x1UL << RCC_AHBENR_FLITFEN_Pos)
#define RCC_AHBENR_FLITFEN RCC_AHBENR_FLITFEN_Msk
#define RCC_AHBENR_CRCEN_Pos (6U)
#define RCC_AHBENR_CRCEN_Msk (0x1UL << RCC_AHBENR_CRCEN_Pos)
#define RCC_AHBENR_CRCEN RCC_AHBENR_CRCEN_Msk

/* APB2ENR; APB2RSTR has the same positions (reset a block to unstick it). */
#define RCC_APB2ENR_AFIOEN_Pos (0U)
/* Needed before MAPR or EXTICR is written. Without it a remap or an external interrupt route
   silently does not take effect, although the pins in their default mapping work. */
#define RCC_APB2ENR_AFIOEN_Msk (0x1UL << RCC_APB2ENR_AFIOEN_Pos)
#define RCC_APB2ENR_AFIOEN RCC_APB2ENR_AFIOEN_Msk
#define RCC_APB2ENR_IOPAEN_Pos (2U)
/* Port enables follow the port index plus 2: A is bit 2, C is bit 4, E is bit 6. A port must be
   clocked before its CRL or CRH is written. */
#define RCC_APB2ENR_IOPAEN_Msk (0x1UL << RCC_APB2ENR_IOPAEN_Pos)
#define RCC_APB2ENR_IOPAEN RCC_APB2ENR_IOPAEN_Msk
#define RCC_APB2ENR_IOPBEN_Pos (3U)
#define RCC_APB2ENR_IOPBEN_Msk (0x1UL << RCC_APB2ENR_IOPBEN_Pos)
#define RCC_APB2ENR_IOPBEN RCC_APB2ENR_IOPBEN_Msk
#define RCC_APB2ENR_IOPCEN_Pos (4U)
#define RCC_APB2ENR_IOPCEN_Msk (0x1UL << RCC_APB2ENR_IOPCEN_Pos)
#define RCC_APB2ENR_IOPCEN RCC_APB2ENR_IOPCEN_Msk
#define RCC_APB2ENR_IOPDEN_Pos (5U)
#define RCC_APB2ENR_IOPDEN_Msk (0x1UL << RCC_APB2ENR_IOPDEN_Pos)
#define RCC_APB2ENR_IOPDEN RCC_APB2ENR_IOPDEN_Msk
#define RCC_APB2ENR_IOPEEN_Pos (6U)
#define RCC_APB2ENR_IOPEEN_Msk (0x1UL << RCC_APB2ENR_IOPEEN_Pos)
#define RCC_APB2ENR_IOPEEN RCC_APB2ENR_IOPEEN_Msk
#define RCC_APB2ENR_ADC1EN_Pos (9U)
#define RCC_APB2ENR_ADC1EN_Msk (0x1UL << RCC_APB2ENR_ADC1EN_Pos)
#define RCC_APB2ENR_ADC1EN RCC_APB2ENR_ADC1EN_Msk
#define RCC_APB2ENR_ADC2EN_Pos (10U)
#define RCC_APB2ENR_ADC2EN_Msk (0x1UL << RCC_APB2ENR_ADC2EN_Pos)
#define RCC_APB2ENR_ADC2EN RCC_APB2ENR_ADC2EN_Msk
#define RCC_APB2ENR_TIM1EN_Pos (11U)
#define RCC_APB2ENR_TIM1EN_Msk (0x1UL << RCC_APB2ENR_TIM1EN_Pos)
#define RCC_APB2ENR_TIM1EN RCC_APB2ENR_TIM1EN_Msk
#define RCC_APB2ENR_SPI1EN_Pos (12U)
#define RCC_APB2ENR_SPI1EN_Msk (0x1UL << RCC_APB2ENR_SPI1EN_Pos)
#define RCC_APB2ENR_SPI1EN RCC_APB2ENR_SPI1EN_Msk
#define RCC_APB2ENR_USART1EN_Pos (14U)
#define RCC_APB2ENR_USART1EN_Msk (0x1UL << RCC_APB2ENR_USART1EN_Pos)
#define RCC_APB2ENR_USART1EN RCC_APB2ENR_USART1EN_Msk

/* Set, then clear, to pulse a reset. The positions are written out here instead of using the _Pos
   names, so a change to an enable position above does not carry over and has to be made in both
   places. */
#define RCC_APB2RSTR_AFIORST (0x1UL << 0U)
#define RCC_APB2RSTR_IOPARST (0x1UL << 2U)
#define RCC_APB2RSTR_IOPBRST (0x1UL << 3U)
#define RCC_APB2RSTR_IOPCRST (0x1UL << 4U)
#define RCC_APB2RSTR_IOPDRST (0x1UL << 5U)
#define RCC_APB2RSTR_IOPERST (0x1UL << 6U)
#define RCC_APB2RSTR_ADC1RST (0x1UL << 9U)
#define RCC_APB2RSTR_ADC2RST (0x1UL << 10U)
#define RCC_APB2RSTR_TIM1RST (0x1UL << 11U)
#define RCC_APB2RSTR_SPI1RST (0x1UL << 12U)
#define RCC_APB2RSTR_USART1RST (0x1UL << 14U)

/* APB1ENR; APB1RSTR likewise. */
#define RCC_APB1ENR_TIM2EN_Pos (0U)
/* APB1 positions have gaps for peripherals that this density does not have, so a bit cannot be
   worked out from the instance number alone: TIM2 is bit 0, but USART2 is bit 17 and I2C1 bit 21. */
#define RCC_APB1ENR_TIM2EN_Msk (0x1UL << RCC_APB1ENR_TIM2EN_Pos)
#define RCC_APB1ENR_TIM2EN RCC_APB1ENR_TIM2EN_Msk
#define RCC_APB1ENR_TIM3EN_Pos (1U)
#define RCC_APB1ENR_TIM3EN_Msk (0x1UL << RCC_APB1ENR_TIM3EN_Pos)
#define RCC_APB1ENR_TIM3EN RCC_APB1ENR_TIM3EN_Msk
#define RCC_APB1ENR_TIM4EN_Pos (2U)
#define RCC_APB1ENR_TIM4EN_Msk (0x1UL << RCC_APB1ENR_TIM4EN_Pos)
#define RCC_APB1ENR_TIM4EN RCC_APB1ENR_TIM4EN_Msk
#define RCC_APB1ENR_WWDGEN_Pos (11U)
#define RCC_APB1ENR_WWDGEN_Msk (0x1UL << RCC_APB1ENR_WWDGEN_Pos)
#define RCC_APB1ENR_WWDGEN RCC_APB1ENR_WWDGEN_Msk
#define RCC_APB1ENR_SPI2EN_Pos (14U)
#define RCC_APB1ENR_SPI2EN_Msk (0x1UL << RCC_APB1ENR_SPI2EN_Pos)
#define RCC_APB1ENR_SPI2EN RCC_APB1ENR_SPI2EN_Msk
#define RCC_APB1ENR_USART2EN_Pos (17U)
#define RCC_APB1ENR_USART2EN_Msk (0x1UL << RCC_APB1ENR_USART2EN_Pos)
#define RCC_APB1ENR_USART2EN RCC_APB1ENR_USART2EN_Msk
#define RCC_APB1ENR_USART3EN_Pos (18U)
#define RCC_APB1ENR_USART3EN_Msk (0x1UL << RCC_APB1ENR_USART3EN_Pos)
#define RCC_APB1ENR_USART3EN RCC_APB1ENR_USART3EN_Msk
#define RCC_APB1ENR_I2C1EN_Pos (21U)
#define RCC_APB1ENR_I2C1EN_Msk (0x1UL << RCC_APB1ENR_I2C1EN_Pos)
#define RCC_APB1ENR_I2C1EN RCC_APB1ENR_I2C1EN_Msk
#define RCC_APB1ENR_I2C2EN_Pos (22U)
#define RCC_APB1ENR_I2C2EN_Msk (0x1UL << RCC_APB1ENR_I2C2EN_Pos)
#define RCC_APB1ENR_I2C2EN RCC_APB1ENR_I2C2EN_Msk
#define RCC_APB1ENR_USBEN_Pos (23U)
#define RCC_APB1ENR_USBEN_Msk (0x1UL << RCC_APB1ENR_USBEN_Pos)
#define RCC_APB1ENR_USBEN RCC_APB1ENR_USBEN_Msk
#define RCC_APB1ENR_CANEN_Pos (25U)
#define RCC_APB1ENR_CANEN_Msk (0x1UL << RCC_APB1ENR_CANEN_Pos)
#define RCC_APB1ENR_CANEN RCC_APB1ENR_CANEN_Msk
#define RCC_APB1ENR_BKPEN_Pos (27U)
/* Reaching the backup registers takes this bit and PWREN together, since the unlock bit for the
   backup domain is in the power controller. */
#define RCC_APB1ENR_BKPEN_Msk (0x1UL << RCC_APB1ENR_BKPEN_Pos)
#define RCC_APB1ENR_BKPEN RCC_APB1ENR_BKPEN_Msk
#define RCC_APB1ENR_PWREN_Pos (28U)
#define RCC_APB1ENR_PWREN_Msk (0x1UL << RCC_APB1ENR_PWREN_Pos)
#define RCC_APB1ENR_PWREN RCC_APB1ENR_PWREN_Msk

#define RCC_APB1RSTR_TIM2RST (0x1UL << 0U)
#define RCC_APB1RSTR_TIM3RST (0x1UL << 1U)
#define RCC_APB1RSTR_TIM4RST (0x1UL << 2U)
#define RCC_APB1RSTR_WWDGRST (0x1UL << 11U)
#define RCC_APB1RSTR_SPI2RST (0x1UL << 14U)
#define RCC_APB1RSTR_USART2RST (0x1UL << 17U)
#define RCC_APB1RSTR_USART3RST (0x1UL << 18U)
/* Brings I2C1 back to its power-on state, which also clears a stuck BUSY flag. Pin configuration
   is held in GPIO and stays, but CR2, CCR and TRISE must be programmed again. */
#define RCC_APB1RSTR_I2C1RST (0x1UL << 21U)
#define RCC_APB1RSTR_I2C2RST (0x1UL << 22U)
#define RCC_APB1RSTR_USBRST (0x1UL << 23U)
#define RCC_APB1RSTR_CANRST (0x1UL << 25U)
#define RCC_APB1RSTR_BKPRST (0x1UL << 27U)
#define RCC_APB1RSTR_PWRRST (0x1UL << 28U)

/* CSR: reset-cause flags survive until RMVF is written. */
#define RCC_CSR_LSION_Pos (0U)
/* The slow internal oscillator that feeds the independent watchdog and can feed the RTC. Its rate
   is loose, roughly 30 to 60 kHz, so timeouts based on it need a wide margin. */
#define RCC_CSR_LSION_Msk (0x1UL << RCC_CSR_LSION_Pos)
#define RCC_CSR_LSION RCC_CSR_LSION_Msk
#define RCC_CSR_LSIRDY_Pos (1U)
#define RCC_CSR_LSIRDY_Msk (0x1UL << RCC_CSR_LSIRDY_Pos)
#define RCC_CSR_LSIRDY RCC_CSR_LSIRDY_Msk
#define RCC_CSR_RMVF_Pos (24U)
/* Clears all the reset-cause flags at once. Read CSR first and then write this, so that the next
   boot sees its own cause rather than a pile of old ones. */
#define RCC_CSR_RMVF_Msk (0x1UL << RCC_CSR_RMVF_Pos)
#define RCC_CSR_RMVF RCC_CSR_RMVF_Msk
#define RCC_CSR_PINRSTF_Pos (26U)
/* Internal resets also pull the NRST pin low, so this flag comes along with the others. A software
   reset shows 0x14000000, which is SFTRSTF plus PINRSTF. Test the specific flags first and take
   this one as the cause when no other is set. */
#define RCC_CSR_PINRSTF_Msk (0x1UL << RCC_CSR_PINRSTF_Pos)
#define RCC_CSR_PINRSTF RCC_CSR_PINRSTF_Msk
#define RCC_CSR_PORRSTF_Pos (27U)
#define RCC_CSR_PORRSTF_Msk (0x1UL << RCC_CSR_PORRSTF_Pos)
#define RCC_CSR_PORRSTF RCC_CSR_PORRSTF_Msk
#define RCC_CSR_SFTRSTF_Pos (28U)
#define RCC_CSR_SFTRSTF_Msk (0x1UL << RCC_CSR_SFTRSTF_Pos)
#define RCC_CSR_SFTRSTF RCC_CSR_SFTRSTF_Msk
#define RCC_CSR_IWDGRSTF_Pos (29U)
/* The independent watchdog expired. WWDGRSTF is the separate flag for the window watchdog, which
   runs from APB1. */
#define RCC_CSR_IWDGRSTF_Msk (0x1UL << RCC_CSR_IWDGRSTF_Pos)
#define RCC_CSR_IWDGRSTF RCC_CSR_IWDGRSTF_Msk
#define RCC_CSR_WWDGRSTF_Pos (30U)
#define RCC_CSR_WWDGRSTF_Msk (0x1UL << RCC_CSR_WWDGRSTF_Pos)
#define RCC_CSR_WWDGRSTF RCC_CSR_WWDGRSTF_Msk
#define RCC_CSR_LPWRRSTF_Pos (31U)
#define RCC_CSR_LPWRRSTF_Msk (0x1UL << RCC_CSR_LPWRRSTF_Pos)
#define RCC_CSR_LPWRRSTF RCC_CSR_LPWRRSTF_Msk

/* ---- GPIO bits ------------------------------------------------------------ */

/* Each pin has a 4-bit slot: MODE (00 input, 01 10 MHz, 10 2 MHz, 11 50 MHz)
 * in the low two bits, CNF above it. With MODE=00, CNF 01 is floating input
 * and 10 is pull-up/down (chosen by ODR); otherwise CNF 00 push-pull,
 * 01 open-drain, 10 alternate push-pull, 11 alternate open-drain. */
/* CRL: pins 0..7 */
#define GPIO_CRL_MODE0_Pos (0U)
/* The slot of pin n starts at 4 * n in CRL and at 4 * (n - 8) in CRH. Clear all four bits before
   writing: after reset a slot normally holds 0x4, floating input. OR-ing MODE 11 onto it gives
   0x7, which is open-drain output instead of the push-pull 0x3. */
#define GPIO_CRL_MODE0_Msk (0x3UL << GPIO_CRL_MODE0_Pos)
#define GPIO_CRL_MODE0 GPIO_CRL_MODE0_Msk
/* MODE0_0 and MODE0_1 are the two bits of the field. The first alone selects 10 MHz and the second
   alone 2 MHz, so the fastest setting needs both, or simply the full mask. */
#define GPIO_CRL_MODE0_0 (0x1UL << GPIO_CRL_MODE0_Pos)
#define GPIO_CRL_MODE0_1 (0x2UL << GPIO_CRL_MODE0_Pos)
#define GPIO_CRL_CNF0_Pos (2U)
/* The same CNF bits mean one thing for an input and another for an output, so MODE and CNF should
   change in a single write. Two separate writes pass through a mode nobody asked for. */
#define GPIO_CRL_CNF0_Msk (0x3UL << GPIO_CRL_CNF0_Pos)
#define GPIO_CRL_CNF0 GPIO_CRL_CNF0_Msk
#define GPIO_CRL_CNF0_0 (0x1UL << GPIO_CRL_CNF0_Pos)
#define GPIO_CRL_CNF0_1 (0x2UL << GPIO_CRL_CNF0_Pos)
#define GPIO_CRL_MODE1_Pos (4U)
#define GPIO_CRL_MODE1_Msk (0x3UL << GPIO_CRL_MODE1_Pos)
#define GPIO_CRL_MODE1 GPIO_CRL_MODE1_Msk
#define GPIO_CRL_MODE1_0 (0x1UL << GPIO_CRL_MODE1_Pos)
#define GPIO_CRL_MODE1_1 (0x2UL << GPIO_CRL_MODE1_Pos)
#define GPIO_CRL_CNF1_Pos (6U)
#define GPIO_CRL_CNF1_Msk (0x3UL << GPIO_CRL_CNF1_Pos)
#define GPIO_CRL_CNF1 GPIO_CRL_CNF1_Msk
#define GPIO_CRL_CNF1_0 (0x1UL << GPIO_CRL_CNF1_Pos)
#define GPIO_CRL_CNF1_1 (0x2UL << GPIO_CRL_CNF1_Pos)
#define GPIO_CRL_MODE2_Pos (8U)
#define GPIO_CRL_MODE2_Msk (0x3UL << GPIO_CRL_MODE2_Pos)
#define GPIO_CRL_MODE2 GPIO_CRL_MODE2_Msk
#define GPIO_CRL_MODE2_0 (0x1UL << GPIO_CRL_MODE2_Pos)
#define GPIO_CRL_MODE2_1 (0x2UL << GPIO_CRL_MODE2_Pos)
#define GPIO_CRL_CNF2_Pos (10U)
#define GPIO_CRL_CNF2_Msk (0x3UL << GPIO_CRL_CNF2_Pos)
#define GPIO_CRL_CNF2 GPIO_CRL_CNF2_Msk
#define GPIO_CRL_CNF2_0 (0x1UL << GPIO_CRL_CNF2_Pos)
#define GPIO_CRL_CNF2_1 (0x2UL << GPIO_CRL_CNF2_Pos)
#define GPIO_CRL_MODE3_Pos (12U)
#define GPIO_CRL_MODE3_Msk (0x3UL << GPIO_CRL_MODE3_Pos)
#define GPIO_CRL_MODE3 GPIO_CRL_MODE3_Msk
#define GPIO_CRL_MODE3_0 (0x1UL << GPIO_CRL_MODE3_Pos)
#define GPIO_CRL_MODE3_1 (0x2UL << GPIO_CRL_MODE3_Pos)
#define GPIO_CRL_CNF3_Pos (14U)
#define GPIO_CRL_CNF3_Msk (0x3UL << GPIO_CRL_CNF3_Pos)
#define GPIO_CRL_CNF3 GPIO_CRL_CNF3_Msk
#define GPIO_CRL_CNF3_0 (0x1UL << GPIO_CRL_CNF3_Pos)
#define GPIO_CRL_CNF3_1 (0x2UL << GPIO_CRL_CNF3_Pos)
#define GPIO_CRL_MODE4_Pos (16U)
#define GPIO_CRL_MODE4_Msk (0x3UL << GPIO_CRL_MODE4_Pos)
#define GPIO_CRL_MODE4 GPIO_CRL_MODE4_Msk
#define GPIO_CRL_MODE4_0 (0x1UL << GPIO_CRL_MODE4_Pos)
#define GPIO_CRL_MODE4_1 (0x2UL << GPIO_CRL_MODE4_Pos)
#define GPIO_CRL_CNF4_Pos (18U)
#define GPIO_CRL_CNF4_Msk (0x3UL << GPIO_CRL_CNF4_Pos)
#define GPIO_CRL_CNF4 GPIO_CRL_CNF4_Msk
#define GPIO_CRL_CNF4_0 (0x1UL << GPIO_CRL_CNF4_Pos)
#define GPIO_CRL_CNF4_1 (0x2UL << GPIO_CRL_CNF4_Pos)
#define GPIO_CRL_MODE5_Pos (20U)
#define GPIO_CRL_MODE5_Msk (0x3UL << GPIO_CRL_MODE5_Pos)
#define GPIO_CRL_MODE5 GPIO_CRL_MODE5_Msk
#define GPIO_CRL_MODE5_0 (0x1UL << GPIO_CRL_MODE5_Pos)
#define GPIO_CRL_MODE5_1 (0x2UL << GPIO_CRL_MODE5_Pos)
#define GPIO_CRL_CNF5_Pos (22U)
#define GPIO_CRL_CNF5_Msk (0x3UL << GPIO_CRL_CNF5_Pos)
#define GPIO_CRL_CNF5 GPIO_CRL_CNF5_Msk
#define GPIO_CRL_CNF5_0 (0x1UL << GPIO_CRL_CNF5_Pos)
#define GPIO_CRL_CNF5_1 (0x2UL << GPIO_CRL_CNF5_Pos)
#define GPIO_CRL_MODE6_Pos (24U)
/* Pins 6 and 7 of port B are the default I2C1 pins. Both need alternate open-drain, CNF 11, as I2C
   lines are pulled low and released, not driven high. At 2 MHz each slot is 0xE, so the top byte
   of CRL becomes 0xEE. */
#define GPIO_CRL_MODE6_Msk (0x3UL << GPIO_CRL_MODE6_Pos)
#define GPIO_CRL_MODE6 GPIO_CRL_MODE6_Msk
#define GPIO_CRL_MODE6_0 (0x1UL << GPIO_CRL_MODE6_Pos)
#define GPIO_CRL_MODE6_1 (0x2UL << GPIO_CRL_MODE6_Pos)
#define GPIO_CRL_CNF6_Pos (26U)
#define GPIO_CRL_CNF6_Msk (0x3UL << GPIO_CRL_CNF6_Pos)
#define GPIO_CRL_CNF6 GPIO_CRL_CNF6_Msk
#define GPIO_CRL_CNF6_0 (0x1UL << GPIO_CRL_CNF6_Pos)
#define GPIO_CRL_CNF6_1 (0x2UL << GPIO_CRL_CNF6_Pos)
#define GPIO_CRL_MODE7_Pos (28U)
#define GPIO_CRL_MODE7_Msk (0x3UL << GPIO_CRL_MODE7_Pos)
#define GPIO_CRL_MODE7 GPIO_CRL_MODE7_Msk
#define GPIO_CRL_MODE7_0 (0x1UL << GPIO_CRL_MODE7_Pos)
#define GPIO_CRL_MODE7_1 (0x2UL << GPIO_CRL_MODE7_Pos)
#define GPIO_CRL_CNF7_Pos (30U)
#define GPIO_CRL_CNF7_Msk (0x3UL << GPIO_CRL_CNF7_Pos)
#define GPIO_CRL_CNF7 GPIO_CRL_CNF7_Msk
#define GPIO_CRL_CNF7_0 (0x1UL << GPIO_CRL_CNF7_Pos)
#define GPIO_CRL_CNF7_1 (0x2UL << GPIO_CRL_CNF7_Pos)

/* CRH: pins 8..15 */
#define GPIO_CRH_MODE8_Pos (0U)
/* Shifts start again from 0 here, so the MODE8 macros have the same values as MODE0. The compiler
   cannot notice a CRL macro used on CRH; it would quietly configure the pin eight places away. */
#define GPIO_CRH_MODE8_Msk (0x3UL << GPIO_CRH_MODE8_Pos)
#define GPIO_CRH_MODE8 GPIO_CRH_MODE8_Msk
#define GPIO_CRH_MODE8_0 (0x1UL << GPIO_CRH_MODE8_Pos)
#define GPIO_CRH_MODE8_1 (0x2UL << GPIO_CRH_MODE8_Pos)
#define GPIO_CRH_CNF8_Pos (2U)
#define GPIO_CRH_CNF8_Msk (0x3UL << GPIO_CRH_CNF8_Pos)
#define GPIO_CRH_CNF8 GPIO_CRH_CNF8_Msk
#define GPIO_CRH_CNF8_0 (0x1UL << GPIO_CRH_CNF8_Pos)
#define GPIO_CRH_CNF8_1 (0x2UL << GPIO_CRH_CNF8_Pos)
#define GPIO_CRH_MODE9_Pos (4U)
/* For USART1 on port A, TX on pin 9 as alternate push-pull at 50 MHz is slot value 0xB, or 0xB0 in
   CRH. RX on pin 10 as floating input is 0x4, or 0x400. */
#define GPIO_CRH_MODE9_Msk (0x3UL << GPIO_CRH_MODE9_Pos)
#define GPIO_CRH_MODE9 GPIO_CRH_MODE9_Msk
#define GPIO_CRH_MODE9_0 (0x1UL << GPIO_CRH_MODE9_Pos)
#define GPIO_CRH_MODE9_1 (0x2UL << GPIO_CRH_MODE9_Pos)
#define GPIO_CRH_CNF9_Pos (6U)
#define GPIO_CRH_CNF9_Msk (0x3UL << GPIO_CRH_CNF9_Pos)
#define GPIO_CRH_CNF9 GPIO_CRH_CNF9_Msk
#define GPIO_CRH_CNF9_0 (0x1UL << GPIO_CRH_CNF9_Pos)
#define GPIO_CRH_CNF9_1 (0x2UL << GPIO_CRH_CNF9_Pos)
#define GPIO_CRH_MODE10_Pos (8U)
#define GPIO_CRH_MODE10_Msk (0x3UL << GPIO_CRH_MODE10_Pos)
#define GPIO_CRH_MODE10 GPIO_CRH_MODE10_Msk
#define GPIO_CRH_MODE10_0 (0x1UL << GPIO_CRH_MODE10_Pos)
#define GPIO_CRH_MODE10_1 (0x2UL << GPIO_CRH_MODE10_Pos)
#define GPIO_CRH_CNF10_Pos (10U)
#define GPIO_CRH_CNF10_Msk (0x3UL << GPIO_CRH_CNF10_Pos)
#define GPIO_CRH_CNF10 GPIO_CRH_CNF10_Msk
#define GPIO_CRH_CNF10_0 (0x1UL << GPIO_CRH_CNF10_Pos)
#define GPIO_CRH_CNF10_1 (0x2UL << GPIO_CRH_CNF10_Pos)
#define GPIO_CRH_MODE11_Pos (12U)
#define GPIO_CRH_MODE11_Msk (0x3UL << GPIO_CRH_MODE11_Pos)
#define GPIO_CRH_MODE11 GPIO_CRH_MODE11_Msk
#define GPIO_CRH_MODE11_0 (0x1UL << GPIO_CRH_MODE11_Pos)
#define GPIO_CRH_MODE11_1 (0x2UL << GPIO_CRH_MODE11_Pos)
#define GPIO_CRH_CNF11_Pos (14U)
#define GPIO_CRH_CNF11_Msk (0x3UL << GPIO_CRH_CNF11_Pos)
#define GPIO_CRH_CNF11 GPIO_CRH_CNF11_Msk
#define GPIO_CRH_CNF11_0 (0x1UL << GPIO_CRH_CNF11_Pos)
#define GPIO_CRH_CNF11_1 (0x2UL << GPIO_CRH_CNF11_Pos)
#define GPIO_CRH_MODE12_Pos (16U)
#define GPIO_CRH_MODE12_Msk (0x3UL << GPIO_CRH_MODE12_Pos)
#define GPIO_CRH_MODE12 GPIO_CRH_MODE12_Msk
#define GPIO_CRH_MODE12_0 (0x1UL << GPIO_CRH_MODE12_Pos)
#define GPIO_CRH_MODE12_1 (0x2UL << GPIO_CRH_MODE12_Pos)
#define GPIO_CRH_CNF12_Pos (18U)
#define GPIO_CRH_CNF12_Msk (0x3UL << GPIO_CRH_CNF12_Pos)
#define GPIO_CRH_CNF12 GPIO_CRH_CNF12_Msk
#define GPIO_CRH_CNF12_0 (0x1UL << GPIO_CRH_CNF12_Pos)
#define GPIO_CRH_CNF12_1 (0x2UL << GPIO_CRH_CNF12_Pos)
#define GPIO_CRH_MODE13_Pos (20U)
/* A push-pull output at 2 MHz on pin 13 is slot value 0x2 at shift 4 * (13 - 8) = 20, which is
   0x00200000 in CRH. */
#define GPIO_CRH_MODE13_Msk (0x3UL << GPIO_CRH_MODE13_Pos)
#define GPIO_CRH_MODE13 GPIO_CRH_MODE13_Msk
#define GPIO_CRH_MODE13_0 (0x1UL << GPIO_CRH_MODE13_Pos)
#define GPIO_CRH_MODE13_1 (0x2UL << GPIO_CRH_MODE13_Pos)
#define GPIO_CRH_CNF13_Pos (22U)
#define GPIO_CRH_CNF13_Msk (0x3UL << GPIO_CRH_CNF13_Pos)
#define GPIO_CRH_CNF13 GPIO_CRH_CNF13_Msk
#define GPIO_CRH_CNF13_0 (0x1UL << GPIO_CRH_CNF13_Pos)
#define GPIO_CRH_CNF13_1 (0x2UL << GPIO_CRH_CNF13_Pos)
#define GPIO_CRH_MODE14_Pos (24U)
#define GPIO_CRH_MODE14_Msk (0x3UL << GPIO_CRH_MODE14_Pos)
#define GPIO_CRH_MODE14 GPIO_CRH_MODE14_Msk
#define GPIO_CRH_MODE14_0 (0x1UL << GPIO_CRH_MODE14_Pos)
#define GPIO_CRH_MODE14_1 (0x2UL << GPIO_CRH_MODE14_Pos)
#define GPIO_CRH_CNF14_Pos (26U)
#define GPIO_CRH_CNF14_Msk (0x3UL << GPIO_CRH_CNF14_Pos)
#define GPIO_CRH_CNF14 GPIO_CRH_CNF14_Msk
#define GPIO_CRH_CNF14_0 (0x1UL << GPIO_CRH_CNF14_Pos)
#define GPIO_CRH_CNF14_1 (0x2UL << GPIO_CRH_CNF14_Pos)
#define GPIO_CRH_MODE15_Pos (28U)
#define GPIO_CRH_MODE15_Msk (0x3UL << GPIO_CRH_MODE15_Pos)
#define GPIO_CRH_MODE15 GPIO_CRH_MODE15_Msk
#define GPIO_CRH_MODE15_0 (0x1UL << GPIO_CRH_MODE15_Pos)
#define GPIO_CRH_MODE15_1 (0x2UL << GPIO_CRH_MODE15_Pos)
#define GPIO_CRH_CNF15_Pos (30U)
#define GPIO_CRH_CNF15_Msk (0x3UL << GPIO_CRH_CNF15_Pos)
#define GPIO_CRH_CNF15 GPIO_CRH_CNF15_Msk
#define GPIO_CRH_CNF15_0 (0x1UL << GPIO_CRH_CNF15_Pos)
#define GPIO_CRH_CNF15_1 (0x2UL << GPIO_CRH_CNF15_Pos)

/* IDR: one bit per pin */
#define GPIO_IDR_IDR0_Pos (0U)
/* Shows the level at the pin, which may differ from ODR: an open-drain output that is released but
   held low by another device reads 0 here. Compare the masked value with 0 and not with 1, since
   for pin 5 a high level reads as 0x20. */
#define GPIO_IDR_IDR0_Msk (0x1UL << GPIO_IDR_IDR0_Pos)
#define GPIO_IDR_IDR0 GPIO_IDR_IDR0_Msk
#define GPIO_IDR_IDR1_Pos (1U)
#define GPIO_IDR_IDR1_Msk (0x1UL << GPIO_IDR_IDR1_Pos)
#define GPIO_IDR_IDR1 GPIO_IDR_IDR1_Msk
#define GPIO_IDR_IDR2_Pos (2U)
#define GPIO_IDR_IDR2_Msk (0x1UL << GPIO_IDR_IDR2_Pos)
#define GPIO_IDR_IDR2 GPIO_IDR_IDR2_Msk
#define GPIO_IDR_IDR3_Pos (3U)
#define GPIO_IDR_IDR3_Msk (0x1UL << GPIO_IDR_IDR3_Pos)
#define GPIO_IDR_IDR3 GPIO_IDR_IDR3_Msk
#define GPIO_IDR_IDR4_Pos (4U)
#define GPIO_IDR_IDR4_Msk (0x1UL << GPIO_IDR_IDR4_Pos)
#define GPIO_IDR_IDR4 GPIO_IDR_IDR4_Msk
#define GPIO_IDR_IDR5_Pos (5U)
#define GPIO_IDR_IDR5_Msk (0x1UL << GPIO_IDR_IDR5_Pos)
#define GPIO_IDR_IDR5 GPIO_IDR_IDR5_Msk
#define GPIO_IDR_IDR6_Pos (6U)
#define GPIO_IDR_IDR6_Msk (0x1UL << GPIO_IDR_IDR6_Pos)
#define GPIO_IDR_IDR6 GPIO_IDR_IDR6_Msk
#define GPIO_IDR_IDR7_Pos (7U)
#define GPIO_IDR_IDR7_Msk (0x1UL << GPIO_IDR_IDR7_Pos)
#define GPIO_IDR_IDR7 GPIO_IDR_IDR7_Msk
#define GPIO_IDR_IDR8_Pos (8U)
#define GPIO_IDR_IDR8_Msk (0x1UL << GPIO_IDR_IDR8_Pos)
#define GPIO_IDR_IDR8 GPIO_IDR_IDR8_Msk
#define GPIO_IDR_IDR9_Pos (9U)
#define GPIO_IDR_IDR9_Msk (0x1UL << GPIO_IDR_IDR9_Pos)
#define GPIO_IDR_IDR9 GPIO_IDR_IDR9_Msk
#define GPIO_IDR_IDR10_Pos (10U)
#define GPIO_IDR_IDR10_Msk (0x1UL << GPIO_IDR_IDR10_Pos)
#define GPIO_IDR_IDR10 GPIO_IDR_IDR10_Msk
#define GPIO_IDR_IDR11_Pos (11U)
#define GPIO_IDR_IDR11_Msk (0x1UL << GPIO_IDR_IDR11_Pos)
#define GPIO_IDR_IDR11 GPIO_IDR_IDR11_Msk
#define GPIO_IDR_IDR12_Pos (12U)
#define GPIO_IDR_IDR12_Msk (0x1UL << GPIO_IDR_IDR12_Pos)
#define GPIO_IDR_IDR12 GPIO_IDR_IDR12_Msk
#define GPIO_IDR_IDR13_Pos (13U)
#define GPIO_IDR_IDR13_Msk (0x1UL << GPIO_IDR_IDR13_Pos)
#define GPIO_IDR_IDR13 GPIO_IDR_IDR13_Msk
#define GPIO_IDR_IDR14_Pos (14U)
#define GPIO_IDR_IDR14_Msk (0x1UL << GPIO_IDR_IDR14_Pos)
#define GPIO_IDR_IDR14 GPIO_IDR_IDR14_Msk
#define GPIO_IDR_IDR15_Pos (15U)
#define GPIO_IDR_IDR15_Msk (0x1UL << GPIO_IDR_IDR15_Pos)
#define GPIO_IDR_IDR15 GPIO_IDR_IDR15_Msk

/* ODR: one bit per pin */
#define GPIO_ODR_ODR0_Pos (0U)
/* Reads back what was last written, not the level at the pin. For an input with pull resistor, set
   this bit before switching the slot to CNF 10, so that the pull does not start in the wrong
   direction. */
#define GPIO_ODR_ODR0_Msk (0x1UL << GPIO_ODR_ODR0_Pos)
#define GPIO_ODR_ODR0 GPIO_ODR_ODR0_Msk
#define GPIO_ODR_ODR1_Pos (1U)
#define GPIO_ODR_ODR1_Msk (0x1UL << GPIO_ODR_ODR1_Pos)
#define GPIO_ODR_ODR1 GPIO_ODR_ODR1_Msk
#define GPIO_ODR_ODR2_Pos (2U)
#define GPIO_ODR_ODR2_Msk (0x1UL << GPIO_ODR_ODR2_Pos)
#define GPIO_ODR_ODR2 GPIO_ODR_ODR2_Msk
#define GPIO_ODR_ODR3_Pos (3U)
#define GPIO_ODR_ODR3_Msk (0x1UL << GPIO_ODR_ODR3_Pos)
#define GPIO_ODR_ODR3 GPIO_ODR_ODR3_Msk
#define GPIO_ODR_ODR4_Pos (4U)
#define GPIO_ODR_ODR4_Msk (0x1UL << GPIO_ODR_ODR4_Pos)
#define GPIO_ODR_ODR4 GPIO_ODR_ODR4_Msk
#define GPIO_ODR_ODR5_Pos (5U)
#define GPIO_ODR_ODR5_Msk (0x1UL << GPIO_ODR_ODR5_Pos)
#define GPIO_ODR_ODR5 GPIO_ODR_ODR5_Msk
#define GPIO_ODR_ODR6_Pos (6U)
#define GPIO_ODR_ODR6_Msk (0x1UL << GPIO_ODR_ODR6_Pos)
#define GPIO_ODR_ODR6 GPIO_ODR_ODR6_Msk
#define GPIO_ODR_ODR7_Pos (7U)
#define GPIO_ODR_ODR7_Msk (0x1UL << GPIO_ODR_ODR7_Pos)
#define GPIO_ODR_ODR7 GPIO_ODR_ODR7_Msk
#define GPIO_ODR_ODR8_Pos (8U)
#define GPIO_ODR_ODR8_Msk (0x1UL << GPIO_ODR_ODR8_Pos)
#define GPIO_ODR_ODR8 GPIO_ODR_ODR8_Msk
#define GPIO_ODR_ODR9_Pos (9U)
#define GPIO_ODR_ODR9_Msk (0x1UL << GPIO_ODR_ODR9_Pos)
#define GPIO_ODR_ODR9 GPIO_ODR_ODR9_Msk
#define GPIO_ODR_ODR10_Pos (10U)
#define GPIO_ODR_ODR10_Msk (0x1UL << GPIO_ODR_ODR10_Pos)
#define GPIO_ODR_ODR10 GPIO_ODR_ODR10_Msk
#define GPIO_ODR_ODR11_Pos (11U)
#define GPIO_ODR_ODR11_Msk (0x1UL << GPIO_ODR_ODR11_Pos)
#define GPIO_ODR_ODR11 GPIO_ODR_ODR11_Msk
#define GPIO_ODR_ODR12_Pos (12U)
#define GPIO_ODR_ODR12_Msk (0x1UL << GPIO_ODR_ODR12_Pos)
#define GPIO_ODR_ODR12 GPIO_ODR_ODR12_Msk
#define GPIO_ODR_ODR13_Pos (13U)
/* To toggle a pin, read its bit here and write the opposite through BSRR. If bit 13 is 1, write
   0x20000000 to clear it, otherwise 0x00002000 to set it; the other pins are not touched. */
#define GPIO_ODR_ODR13_Msk (0x1UL << GPIO_ODR_ODR13_Pos)
#define GPIO_ODR_ODR13 GPIO_ODR_ODR13_Msk
#define GPIO_ODR_ODR14_Pos (14U)
#define GPIO_ODR_ODR14_Msk (0x1UL << GPIO_ODR_ODR14_Pos)
#define GPIO_ODR_ODR14 GPIO_ODR_ODR14_Msk
#define GPIO_ODR_ODR15_Pos (15U)
#define GPIO_ODR_ODR15_Msk (0x1UL << GPIO_ODR_ODR15_Pos)
#define GPIO_ODR_ODR15 GPIO_ODR_ODR15_Msk

/* BSRR: BSn sets pin n, BRn (upper half) clears it; set wins if both. */
#define GPIO_BSRR_BS0_Pos (0U)
/* Zeros written to BSRR change nothing, so a plain assignment is right. There is no point in |=,
   as the register is write only and does not return the state of the port. */
#define GPIO_BSRR_BS0_Msk (0x1UL << GPIO_BSRR_BS0_Pos)
#define GPIO_BSRR_BS0 GPIO_BSRR_BS0_Msk
#define GPIO_BSRR_BS1_Pos (1U)
#define GPIO_BSRR_BS1_Msk (0x1UL << GPIO_BSRR_BS1_Pos)
#define GPIO_BSRR_BS1 GPIO_BSRR_BS1_Msk
#define GPIO_BSRR_BS2_Pos (2U)
#define GPIO_BSRR_BS2_Msk (0x1UL << GPIO_BSRR_BS2_Pos)
#define GPIO_BSRR_BS2 GPIO_BSRR_BS2_Msk
#define GPIO_BSRR_BS3_Pos (3U)
#define GPIO_BSRR_BS3_Msk (0x1UL << GPIO_BSRR_BS3_Pos)
#define GPIO_BSRR_BS3 GPIO_BSRR_BS3_Msk
#define GPIO_BSRR_BS4_Pos (4U)
#define GPIO_BSRR_BS4_Msk (0x1UL << GPIO_BSRR_BS4_Pos)
#define GPIO_BSRR_BS4 GPIO_BSRR_BS4_Msk
#define GPIO_BSRR_BS5_Pos (5U)
#define GPIO_BSRR_BS5_Msk (0x1UL << GPIO_BSRR_BS5_Pos)
#define GPIO_BSRR_BS5 GPIO_BSRR_BS5_Msk
#define GPIO_BSRR_BS6_Pos (6U)
#define GPIO_BSRR_BS6_Msk (0x1UL << GPIO_BSRR_BS6_Pos)
#define GPIO_BSRR_BS6 GPIO_BSRR_BS6_Msk
#define GPIO_BSRR_BS7_Pos (7U)
#define GPIO_BSRR_BS7_Msk (0x1UL << GPIO_BSRR_BS7_Pos)
#define GPIO_BSRR_BS7 GPIO_BSRR_BS7_Msk
#define GPIO_BSRR_BS8_Pos (8U)
#define GPIO_BSRR_BS8_Msk (0x1UL << GPIO_BSRR_BS8_Pos)
#define GPIO_BSRR_BS8 GPIO_BSRR_BS8_Msk
#define GPIO_BSRR_BS9_Pos (9U)
#define GPIO_BSRR_BS9_Msk (0x1UL << GPIO_BSRR_BS9_Pos)
#define GPIO_BSRR_BS9 GPIO_BSRR_BS9_Msk
#define GPIO_BSRR_BS10_Pos (10U)
#define GPIO_BSRR_BS10_Msk (0x1UL << GPIO_BSRR_BS10_Pos)
#define GPIO_BSRR_BS10 GPIO_BSRR_BS10_Msk
#define GPIO_BSRR_BS11_Pos (11U)
#define GPIO_BSRR_BS11_Msk (0x1UL << GPIO_BSRR_BS11_Pos)
#define GPIO_BSRR_BS11 GPIO_BSRR_BS11_Msk
#define GPIO_BSRR_BS12_Pos (12U)
#define GPIO_BSRR_BS12_Msk (0x1UL << GPIO_BSRR_BS12_Pos)
#define GPIO_BSRR_BS12 GPIO_BSRR_BS12_Msk
#define GPIO_BSRR_BS13_Pos (13U)
#define GPIO_BSRR_BS13_Msk (0x1UL << GPIO_BSRR_BS13_Pos)
#define GPIO_BSRR_BS13 GPIO_BSRR_BS13_Msk
#define GPIO_BSRR_BS14_Pos (14U)
#define GPIO_BSRR_BS14_Msk (0x1UL << GPIO_BSRR_BS14_Pos)
#define GPIO_BSRR_BS14 GPIO_BSRR_BS14_Msk
#define GPIO_BSRR_BS15_Pos (15U)
#define GPIO_BSRR_BS15_Msk (0x1UL << GPIO_BSRR_BS15_Pos)
#define GPIO_BSRR_BS15 GPIO_BSRR_BS15_Msk
#define GPIO_BSRR_BR0_Pos (16U)
/* The clear bit of pin n is at n + 16. Because set wins, a group of pins can be updated in one
   write: to put 5 on pins 0 to 3, write 0x000F0005. Pins 0 and 2 go high, 1 and 3 go low, with no
   moment in between. */
#define GPIO_BSRR_BR0_Msk (0x1UL << GPIO_BSRR_BR0_Pos)
#define GPIO_BSRR_BR0 GPIO_BSRR_BR0_Msk
#define GPIO_BSRR_BR1_Pos (17U)
#define GPIO_BSRR_BR1_Msk (0x1UL << GPIO_BSRR_BR1_Pos)
#define GPIO_BSRR_BR1 GPIO_BSRR_BR1_Msk
#define GPIO_BSRR_BR2_Pos (18U)
#define GPIO_BSRR_BR2_Msk (0x1UL << GPIO_BSRR_BR2_Pos)
#define GPIO_BSRR_BR2 GPIO_BSRR_BR2_Msk
#define GPIO_BSRR_BR3_Pos (19U)
#define GPIO_BSRR_BR3_Msk (0x1UL << GPIO_BSRR_BR3_Pos)
#define GPIO_BSRR_BR3 GPIO_BSRR_BR3_Msk
#define GPIO_BSRR_BR4_Pos (20U)
#define GPIO_BSRR_BR4_Msk (0x1UL << GPIO_BSRR_BR4_Pos)
#define GPIO_BSRR_BR4 GPIO_BSRR_BR4_Msk
#define GPIO_BSRR_BR5_Pos (21U)
#define GPIO_BSRR_BR5_Msk (0x1UL << GPIO_BSRR_BR5_Pos)
#define GPIO_BSRR_BR5 GPIO_BSRR_BR5_Msk
#define GPIO_BSRR_BR6_Pos (22U)
#define GPIO_BSRR_BR6_Msk (0x1UL << GPIO_BSRR_BR6_Pos)
#define GPIO_BSRR_BR6 GPIO_BSRR_BR6_Msk
#define GPIO_BSRR_BR7_Pos (23U)
#define GPIO_BSRR_BR7_Msk (0x1UL << GPIO_BSRR_BR7_Pos)
#define GPIO_BSRR_BR7 GPIO_BSRR_BR7_Msk
#define GPIO_BSRR_BR8_Pos (24U)
#define GPIO_BSRR_BR8_Msk (0x1UL << GPIO_BSRR_BR8_Pos)
#define GPIO_BSRR_BR8 GPIO_BSRR_BR8_Msk
#define GPIO_BSRR_BR9_Pos (25U)
#define GPIO_BSRR_BR9_Msk (0x1UL << GPIO_BSRR_BR9_Pos)
#define GPIO_BSRR_BR9 GPIO_BSRR_BR9_Msk
#define GPIO_BSRR_BR10_Pos (26U)
#define GPIO_BSRR_BR10_Msk (0x1UL << GPIO_BSRR_BR10_Pos)
#define GPIO_BSRR_BR10 GPIO_BSRR_BR10_Msk
#define GPIO_BSRR_BR11_Pos (27U)
#define GPIO_BSRR_BR11_Msk (0x1UL << GPIO_BSRR_BR11_Pos)
#define GPIO_BSRR_BR11 GPIO_BSRR_BR11_Msk
#define GPIO_BSRR_BR12_Pos (28U)
#define GPIO_BSRR_BR12_Msk (0x1UL << GPIO_BSRR_BR12_Pos)
#define GPIO_BSRR_BR12 GPIO_BSRR_BR12_Msk
#define GPIO_BSRR_BR13_Pos (29U)
#define GPIO_BSRR_BR13_Msk (0x1UL << GPIO_BSRR_BR13_Pos)
#define GPIO_BSRR_BR13 GPIO_BSRR_BR13_Msk
#define GPIO_BSRR_BR14_Pos (30U)
#define GPIO_BSRR_BR14_Msk (0x1UL << GPIO_BSRR_BR14_Pos)
#define GPIO_BSRR_BR14 GPIO_BSRR_BR14_Msk
#define GPIO_BSRR_BR15_Pos (31U)
#define GPIO_BSRR_BR15_Msk (0x1UL << GPIO_BSRR_BR15_Pos)
#define GPIO_BSRR_BR15 GPIO_BSRR_BR15_Msk

/* BRR */
#define GPIO_BRR_BR0_Pos (0U)
/* Here the bit for pin n is at n and not at n + 16. The two families are not interchangeable:
   GPIO_BRR_BR3 written to BSRR sets pin 3, and GPIO_BSRR_BR3 written to BRR does nothing. */
#define GPIO_BRR_BR0_Msk (0x1UL << GPIO_BRR_BR0_Pos)
#define GPIO_BRR_BR0 GPIO_BRR_BR0_Msk
#define GPIO_BRR_BR1_Pos (1U)
#define GPIO_BRR_BR1_Msk (0x1UL << GPIO_BRR_BR1_Pos)
#define GPIO_BRR_BR1 GPIO_BRR_BR1_Msk
#define GPIO_BRR_BR2_Pos (2U)
#define GPIO_BRR_BR2_Msk (0x1UL << GPIO_BRR_BR2_Pos)
#define GPIO_BRR_BR2 GPIO_BRR_BR2_Msk
#define GPIO_BRR_BR3_Pos (3U)
#define GPIO_BRR_BR3_Msk (0x1UL << GPIO_BRR_BR3_Pos)
#define GPIO_BRR_BR3 GPIO_BRR_BR3_Msk
#define GPIO_BRR_BR4_Pos (4U)
#define GPIO_BRR_BR4_Msk (0x1UL << GPIO_BRR_BR4_Pos)
#define GPIO_BRR_BR4 GPIO_BRR_BR4_Msk
#define GPIO_BRR_BR5_Pos (5U)
#define GPIO_BRR_BR5_Msk (0x1UL << GPIO_BRR_BR5_Pos)
#define GPIO_BRR_BR5 GPIO_BRR_BR5_Msk
#define GPIO_BRR_BR6_Pos (6U)
#define GPIO_BRR_BR6_Msk (0x1UL << GPIO_BRR_BR6_Pos)
#define GPIO_BRR_BR6 GPIO_BRR_BR6_Msk
#define GPIO_BRR_BR7_Pos (7U)
#define GPIO_BRR_BR7_Msk (0x1UL << GPIO_BRR_BR7_Pos)
#define GPIO_BRR_BR7 GPIO_BRR_BR7_Msk
#define GPIO_BRR_BR8_Pos (8U)
#define GPIO_BRR_BR8_Msk (0x1UL << GPIO_BRR_BR8_Pos)
#define GPIO_BRR_BR8 GPIO_BRR_BR8_Msk
#define GPIO_BRR_BR9_Pos (9U)
#define GPIO_BRR_BR9_Msk (0x1UL << GPIO_BRR_BR9_Pos)
#define GPIO_BRR_BR9 GPIO_BRR_BR9_Msk
#define GPIO_BRR_BR10_Pos (10U)
#define GPIO_BRR_BR10_Msk (0x1UL << GPIO_BRR_BR10_Pos)
#define GPIO_BRR_BR10 GPIO_BRR_BR10_Msk
#define GPIO_BRR_BR11_Pos (11U)
#define GPIO_BRR_BR11_Msk (0x1UL << GPIO_BRR_BR11_Pos)
#define GPIO_BRR_BR11 GPIO_BRR_BR11_Msk
#define GPIO_BRR_BR12_Pos (12U)
#define GPIO_BRR_BR12_Msk (0x1UL << GPIO_BRR_BR12_Pos)
#define GPIO_BRR_BR12 GPIO_BRR_BR12_Msk
#define GPIO_BRR_BR13_Pos (13U)
#define GPIO_BRR_BR13_Msk (0x1UL << GPIO_BRR_BR13_Pos)
#define GPIO_BRR_BR13 GPIO_BRR_BR13_Msk
#define GPIO_BRR_BR14_Pos (14U)
#define GPIO_BRR_BR14_Msk (0x1UL << GPIO_BRR_BR14_Pos)
#define GPIO_BRR_BR14 GPIO_BRR_BR14_Msk
#define GPIO_BRR_BR15_Pos (15U)
#define GPIO_BRR_BR15_Msk (0x1UL << GPIO_BRR_BR15_Pos)
#define GPIO_BRR_BR15 GPIO_BRR_BR15_Msk

/* LCKR: write LCKK 1,0,1 then read twice to freeze the LCKn-selected pins. */
#define GPIO_LCKR_LCK0_Pos (0U)
/* Selects the pins whose CRL/CRH slots are to be frozen until the next reset. Output levels can
   still change afterwards. The pin selection must be the same in all the writes of the sequence,
   otherwise the lock is not taken. */
#define GPIO_LCKR_LCK0_Msk (0x1UL << GPIO_LCKR_LCK0_Pos)
#define GPIO_LCKR_LCK0 GPIO_LCKR_LCK0_Msk
#define GPIO_LCKR_LCK1_Pos (1U)
#define GPIO_LCKR_LCK1_Msk (0x1UL << GPIO_LCKR_LCK1_Pos)
#define GPIO_LCKR_LCK1 GPIO_LCKR_LCK1_Msk
#define GPIO_LCKR_LCK2_Pos (2U)
#define GPIO_LCKR_LCK2_Msk (0x1UL << GPIO_LCKR_LCK2_Pos)
#define GPIO_LCKR_LCK2 GPIO_LCKR_LCK2_Msk
#define GPIO_LCKR_LCK3_Pos (3U)
#define GPIO_LCKR_LCK3_Msk (0x1UL << GPIO_LCKR_LCK3_Pos)
#define GPIO_LCKR_LCK3 GPIO_LCKR_LCK3_Msk
#define GPIO_LCKR_LCK4_Pos (4U)
#define GPIO_LCKR_LCK4_Msk (0x1UL << GPIO_LCKR_LCK4_Pos)
#define GPIO_LCKR_LCK4 GPIO_LCKR_LCK4_Msk
#define GPIO_LCKR_LCK5_Pos (5U)
#define GPIO_LCKR_LCK5_Msk (0x1UL << GPIO_LCKR_LCK5_Pos)
#define GPIO_LCKR_LCK5 GPIO_LCKR_LCK5_Msk
#define GPIO_LCKR_LCK6_Pos (6U)
#define GPIO_LCKR_LCK6_Msk (0x1UL << GPIO_LCKR_LCK6_Pos)
#define GPIO_LCKR_LCK6 GPIO_LCKR_LCK6_Msk
#define GPIO_LCKR_LCK7_Pos (7U)
#define GPIO_LCKR_LCK7_Msk (0x1UL << GPIO_LCKR_LCK7_Pos)
#define GPIO_LCKR_LCK7 GPIO_LCKR_LCK7_Msk
#define GPIO_LCKR_LCK8_Pos (8U)
#define GPIO_LCKR_LCK8_Msk (0x1UL << GPIO_LCKR_LCK8_Pos)
#define GPIO_LCKR_LCK8 GPIO_LCKR_LCK8_Msk
#define GPIO_LCKR_LCK9_Pos (9U)
#define GPIO_LCKR_LCK9_Msk (0x1UL << GPIO_LCKR_LCK9_Pos)
#define GPIO_LCKR_LCK9 GPIO_LCKR_LCK9_Msk
#define GPIO_LCKR_LCK10_Pos (10U)
#define GPIO_LCKR_LCK10_Msk (0x1UL << GPIO_LCKR_LCK10_Pos)
#define GPIO_LCKR_LCK10 GPIO_LCKR_LCK10_Msk
#define GPIO_LCKR_LCK11_Pos (11U)
#define GPIO_LCKR_LCK11_Msk (0x1UL << GPIO_LCKR_LCK11_Pos)
#define GPIO_LCKR_LCK11 GPIO_LCKR_LCK11_Msk
#define GPIO_LCKR_LCK12_Pos (12U)
#define GPIO_LCKR_LCK12_Msk (0x1UL << GPIO_LCKR_LCK12_Pos)
#define GPIO_LCKR_LCK12 GPIO_LCKR_LCK12_Msk
#define GPIO_LCKR_LCK13_Pos (13U)
#define GPIO_LCKR_LCK13_Msk (0x1UL << GPIO_LCKR_LCK13_Pos)
#define GPIO_LCKR_LCK13 GPIO_LCKR_LCK13_Msk
#define GPIO_LCKR_LCK14_Pos (14U)
#define GPIO_LCKR_LCK14_Msk (0x1UL << GPIO_LCKR_LCK14_Pos)
#define GPIO_LCKR_LCK14 GPIO_LCKR_LCK14_Msk
#define GPIO_LCKR_LCK15_Pos (15U)
#define GPIO_LCKR_LCK15_Msk (0x1UL << GPIO_LCKR_LCK15_Pos)
#define GPIO_LCKR_LCK15 GPIO_LCKR_LCK15_Msk
#define GPIO_LCKR_LCKK_Pos (16U)
/* For pin 13 the three writes are 0x12000, 0x02000 and 0x12000. The second of the two reads shows
   this bit as 1 if the lock took effect. The writes have to be full 32-bit words, and an interrupt
   that touches the register in between spoils the sequence. */
#define GPIO_LCKR_LCKK_Msk (0x1UL << GPIO_LCKR_LCKK_Pos)
#define GPIO_LCKR_LCKK GPIO_LCKR_LCKK_Msk

/* ---- AFIO bits ------------------------------------------------------------ */

#define AFIO_MAPR_SPI1_REMAP_Pos (0U)
/* Moves SPI1 from PA4..PA7 to PA15 and PB3..PB5. After reset, PA15, PB3 and PB4 belong to JTAG, so
   this remap also needs AFIO_MAPR_SWJ_CFG_JTAGDISABLE. */
#define AFIO_MAPR_SPI1_REMAP_Msk (0x1UL << AFIO_MAPR_SPI1_REMAP_Pos)
#define AFIO_MAPR_SPI1_REMAP AFIO_MAPR_SPI1_REMAP_Msk
#define AFIO_MAPR_I2C1_REMAP_Pos (1U) /* I2C1 SCL/SDA on PB8/PB9 instead of PB6/PB7 */
#define AFIO_MAPR_I2C1_REMAP_Msk (0x1UL << AFIO_MAPR_I2C1_REMAP_Pos)
#define AFIO_MAPR_I2C1_REMAP AFIO_MAPR_I2C1_REMAP_Msk
#define AFIO_MAPR_USART1_REMAP_Pos (2U)
/* Moves TX/RX from PA9/PA10 to PB6/PB7, which are the default I2C1 pins. Using both peripherals
   then calls for the I2C1 remap as well. */
#define AFIO_MAPR_USART1_REMAP_Msk (0x1UL << AFIO_MAPR_USART1_REMAP_Pos)
#define AFIO_MAPR_USART1_REMAP AFIO_MAPR_USART1_REMAP_Msk
#define AFIO_MAPR_USART2_REMAP_Pos (3U) /* only bonded out on 100-pin parts */
#define AFIO_MAPR_USART2_REMAP_Msk (0x1UL << AFIO_MAPR_USART2_REMAP_Pos)
#define AFIO_MAPR_USART2_REMAP AFIO_MAPR_USART2_REMAP_Msk

#define AFIO_MAPR_USART3_REMAP_Pos (4U)
/* The code 0x2 has no name because it is not a valid choice. FULLREMAP contains the PARTIALREMAP
   bit, so test the setting by comparing the whole masked field; a plain & with PARTIALREMAP is
   also true for a full remap. */
#define AFIO_MAPR_USART3_REMAP_Msk (0x3UL << AFIO_MAPR_USART3_REMAP_Pos)
#define AFIO_MAPR_USART3_REMAP AFIO_MAPR_USART3_REMAP_Msk
#define AFIO_MAPR_USART3_REMAP_0 (0x1UL << AFIO_MAPR_USART3_REMAP_Pos)
#define AFIO_MAPR_USART3_REMAP_1 (0x2UL << AFIO_MAPR_USART3_REMAP_Pos)
#define AFIO_MAPR_USART3_REMAP_NOREMAP (0x0UL << AFIO_MAPR_USART3_REMAP_Pos)
#define AFIO_MAPR_USART3_REMAP_PARTIALREMAP (0x1UL << AFIO_MAPR_USART3_REMAP_Pos)
#define AFIO_MAPR_USART3_REMAP_FULLREMAP (0x3UL << AFIO_MAPR_USART3_REMAP_Pos)

#define AFIO_MAPR_TIM1_REMAP_Pos (6U)
#define AFIO_MAPR_TIM1_REMAP_Msk (0x3UL << AFIO_MAPR_TIM1_REMAP_Pos)
#define AFIO_MAPR_TIM1_REMAP AFIO_MAPR_TIM1_REMAP_Msk
#define AFIO_MAPR_TIM1_REMAP_0 (0x1UL << AFIO_MAPR_TIM1_REMAP_Pos)
#define AFIO_MAPR_TIM1_REMAP_1 (0x2UL << AFIO_MAPR_TIM1_REMAP_Pos)
#define AFIO_MAPR_TIM1_REMAP_NOREMAP (0x0UL << AFIO_MAPR_TIM1_REMAP_Pos)
#define AFIO_MAPR_TIM1_REMAP_PARTIALREMAP (0x1UL << AFIO_MAPR_TIM1_REMAP_Pos)
#define AFIO_MAPR_TIM1_REMAP_FULLREMAP (0x3UL << AFIO_MAPR_TIM1_REMAP_Pos)

#define AFIO_MAPR_TIM2_REMAP_Pos (8U)
/* The two bits act independently: the low one moves channels 1 and 2 to PA15 and PB3, the high one
   moves channels 3 and 4 to PB10 and PB11. That is why there are two partial settings and
   FULLREMAP, 0x3, is both together. */
#define AFIO_MAPR_TIM2_REMAP_Msk (0x3UL << AFIO_MAPR_TIM2_REMAP_Pos)
#define AFIO_MAPR_TIM2_REMAP AFIO_MAPR_TIM2_REMAP_Msk
#define AFIO_MAPR_TIM2_REMAP_0 (0x1UL << AFIO_MAPR_TIM2_REMAP_Pos)
#define AFIO_MAPR_TIM2_REMAP_1 (0x2UL << AFIO_MAPR_TIM2_REMAP_Pos)
#define AFIO_MAPR_TIM2_REMAP_NOREMAP (0x0UL << AFIO_MAPR_TIM2_REMAP_Pos)
#define AFIO_MAPR_TIM2_REMAP_PARTIALREMAP1 (0x1UL << AFIO_MAPR_TIM2_REMAP_Pos)
#define AFIO_MAPR_TIM2_REMAP_PARTIALREMAP2 (0x2UL << AFIO_MAPR_TIM2_REMAP_Pos)
#define AFIO_MAPR_TIM2_REMAP_FULLREMAP (0x3UL << AFIO_MAPR_TIM2_REMAP_Pos)

#define AFIO_MAPR_TIM3_REMAP_Pos (10U)
/* Partial remap is 0x2 here, while it is 0x1 for TIM1 and USART3. A value copied from one of those
   fields would pick the code this timer does not define. The partial setting moves channels 1 and
   2 to PB4 and PB5, and PB4 is a JTAG pin after reset. */
#define AFIO_MAPR_TIM3_REMAP_Msk (0x3UL << AFIO_MAPR_TIM3_REMAP_Pos)
#define AFIO_MAPR_TIM3_REMAP AFIO_MAPR_TIM3_REMAP_Msk
#define AFIO_MAPR_TIM3_REMAP_0 (0x1UL << AFIO_MAPR_TIM3_REMAP_Pos)
#define AFIO_MAPR_TIM3_REMAP_1 (0x2UL << AFIO_MAPR_TIM3_REMAP_Pos)
#define AFIO_MAPR_TIM3_REMAP_NOREMAP (0x0UL << AFIO_MAPR_TIM3_REMAP_Pos)
#define AFIO_MAPR_TIM3_REMAP_PARTIALREMAP (0x2UL << AFIO_MAPR_TIM3_REMAP_Pos)
#define AFIO_MAPR_TIM3_REMAP_FULLREMAP (0x3UL << AFIO_MAPR_TIM3_REMAP_Pos)

#define AFIO_MAPR_TIM4_REMAP_Pos (12U)
#define AFIO_MAPR_TIM4_REMAP_Msk (0x1UL << AFIO_MAPR_TIM4_REMAP_Pos)
#define AFIO_MAPR_TIM4_REMAP AFIO_MAPR_TIM4_REMAP_Msk

/* CAN RX/TX: 00 PA11/PA12, 10 PB8/PB9, 11 PD0/PD1. */
#define AFIO_MAPR_CAN_REMAP_Pos (13U)
/* REMAP1 is the default mapping, value 0, and is not to be confused with CAN_REMAP_1, which is the
   high bit of the field and equals REMAP2. The default pins PA11/PA12 are also the USB data pins. */
#define AFIO_MAPR_CAN_REMAP_Msk (0x3UL << AFIO_MAPR_CAN_REMAP_Pos)
#define AFIO_MAPR_CAN_REMAP AFIO_MAPR_CAN_REMAP_Msk
#define AFIO_MAPR_CAN_REMAP_0 (0x1UL << AFIO_MAPR_CAN_REMAP_Pos)
#define AFIO_MAPR_CAN_REMAP_1 (0x2UL << AFIO_MAPR_CAN_REMAP_Pos)
#define AFIO_MAPR_CAN_REMAP_REMAP1 (0x0UL << AFIO_MAPR_CAN_REMAP_Pos)
#define AFIO_MAPR_CAN_REMAP_REMAP2 (0x2UL << AFIO_MAPR_CAN_REMAP_Pos)
#define AFIO_MAPR_CAN_REMAP_REMAP3 (0x3UL << AFIO_MAPR_CAN_REMAP_Pos)

#define AFIO_MAPR_PD01_REMAP_Pos (15U) /* OSC_IN/OUT become PD0/PD1 */
/* For boards that run without a crystal. HSE needs these two pins, so the remap and an external
   clock exclude each other. */
#define AFIO_MAPR_PD01_REMAP_Msk (0x1UL << AFIO_MAPR_PD01_REMAP_Pos)
#define AFIO_MAPR_PD01_REMAP AFIO_MAPR_PD01_REMAP_Msk

#define AFIO_MAPR_ADC1_ETRGINJ_REMAP_Pos (17U)
#define AFIO_MAPR_ADC1_ETRGINJ_REMAP_Msk (0x1UL << AFIO_MAPR_ADC1_ETRGINJ_REMAP_Pos)
#define AFIO_MAPR_ADC1_ETRGINJ_REMAP AFIO_MAPR_ADC1_ETRGINJ_REMAP_Msk
#define AFIO_MAPR_ADC1_ETRGREG_REMAP_Pos (18U)
#define AFIO_MAPR_ADC1_ETRGREG_REMAP_Msk (0x1UL << AFIO_MAPR_ADC1_ETRGREG_REMAP_Pos)
#define AFIO_MAPR_ADC1_ETRGREG_REMAP AFIO_MAPR_ADC1_ETRGREG_REMAP_Msk
#define AFIO_MAPR_ADC2_ETRGINJ_REMAP_Pos (19U)
#define AFIO_MAPR_ADC2_ETRGINJ_REMAP_Msk (0x1UL << AFIO_MAPR_ADC2_ETRGINJ_REMAP_Pos)
#define AFIO_MAPR_ADC2_ETRGINJ_REMAP AFIO_MAPR_ADC2_ETRGINJ_REMAP_Msk
#define AFIO_MAPR_ADC2_ETRGREG_REMAP_Pos (20U)
#define AFIO_MAPR_ADC2_ETRGREG_REMAP_Msk (0x1UL << AFIO_MAPR_ADC2_ETRGREG_REMAP_Pos)
#define AFIO_MAPR_ADC2_ETRGREG_REMAP AFIO_MAPR_ADC2_ETRGREG_REMAP_Msk

/* SWJ_CFG is write only and reads back undefined, so a read-modify-write of
 * MAPR must put the wanted SWJ value back in every time. */
#define AFIO_MAPR_SWJ_CFG_Pos (24U)
/* To change MAPR, read it, clear this field, then add the SWJ choice along with the remap bits.
   SWD only plus the I2C1 remap gives 0x02000002. Skipping the clear step could leave undefined
   bits in the field and close the debug port. */
#define AFIO_MAPR_SWJ_CFG_Msk (0x7UL << AFIO_MAPR_SWJ_CFG_Pos)
#define AFIO_MAPR_SWJ_CFG AFIO_MAPR_SWJ_CFG_Msk
#define AFIO_MAPR_SWJ_CFG_0 (0x1UL << AFIO_MAPR_SWJ_CFG_Pos)
#define AFIO_MAPR_SWJ_CFG_1 (0x2UL << AFIO_MAPR_SWJ_CFG_Pos)
#define AFIO_MAPR_SWJ_CFG_2 (0x4UL << AFIO_MAPR_SWJ_CFG_Pos)
#define AFIO_MAPR_SWJ_CFG_RESET (0x0UL << AFIO_MAPR_SWJ_CFG_Pos)       /* full JTAG + SWD */
#define AFIO_MAPR_SWJ_CFG_NOJNTRST (0x1UL << AFIO_MAPR_SWJ_CFG_Pos)    /* frees PB4 */
#define AFIO_MAPR_SWJ_CFG_JTAGDISABLE (0x2UL << AFIO_MAPR_SWJ_CFG_Pos) /* SWD only; frees PA15, PB3, PB4 */
/* After this a debugger has to connect while the chip is held in reset, before the firmware gets
   as far as this write. The named values are alternatives and must not be OR-ed together. */
#define AFIO_MAPR_SWJ_CFG_DISABLE (0x4UL << AFIO_MAPR_SWJ_CFG_Pos)     /* no debug port at all */

/* ---- USART bits ----------------------------------------------------------- */

/* SR */
#define USART_SR_PE_Pos (0U)
/* PE, FE, NE and ORE describe the byte now waiting in DR, and the DR read that follows an SR read
   clears them. A receiver therefore reads SR once, keeps the copy, reads DR, and judges the byte
   by the copy. */
#define USART_SR_PE_Msk (0x1UL << USART_SR_PE_Pos)
#define USART_SR_PE USART_SR_PE_Msk
#define USART_SR_FE_Pos (1U)
#define USART_SR_FE_Msk (0x1UL << USART_SR_FE_Pos)
#define USART_SR_FE USART_SR_FE_Msk
#define USART_SR_NE_Pos (2U)
#define USART_SR_NE_Msk (0x1UL << USART_SR_NE_Pos)
#define USART_SR_NE USART_SR_NE_Msk
#define USART_SR_ORE_Pos (3U) /* cleared by reading SR then DR */
/* A further byte arrived before the last one was read; the older byte is still in DR and the new
   one is lost. RXNEIE enables the interrupt for this flag too, so a handler that looks at nothing
   but RXNE can be entered again and again. */
#define USART_SR_ORE_Msk (0x1UL << USART_SR_ORE_Pos)
#define USART_SR_ORE USART_SR_ORE_Msk
#define USART_SR_IDLE_Pos (4U)
/* Set when the line stays quiet for a whole frame after data, which makes it useful for finding
   the end of a message of unknown length. It is cleared like ORE, by reading SR and then DR. */
#define USART_SR_IDLE_Msk (0x1UL << USART_SR_IDLE_Pos)
#define USART_SR_IDLE USART_SR_IDLE_Msk
#define USART_SR_RXNE_Pos (5U)
#define USART_SR_RXNE_Msk (0x1UL << USART_SR_RXNE_Pos)
#define USART_SR_RXNE USART_SR_RXNE_Msk
#define USART_SR_TC_Pos (6U)
/* TXE says that DR can take the next byte, TC that the last stop bit has left the pin. Wait for TC
   before turning off the transmitter, its clock or a bus driver. At 115200 baud with 10-bit
   frames, stopping on TXE could cut off about 87 microseconds of data. */
#define USART_SR_TC_Msk (0x1UL << USART_SR_TC_Pos)
#define USART_SR_TC USART_SR_TC_Msk
#define USART_SR_TXE_Pos (7U)
#define USART_SR_TXE_Msk (0x1UL << USART_SR_TXE_Pos)
#define USART_SR_TXE USART_SR_TXE_Msk
#define USART_SR_LBD_Pos (8U)
#define USART_SR_LBD_Msk (0x1UL << USART_SR_LBD_Pos)
#define USART_SR_LBD USART_SR_LBD_Msk
#define USART_SR_CTS_Pos (9U)
#define USART_SR_CTS_Msk (0x1UL << USART_SR_CTS_Pos)
#define USART_SR_CTS USART_SR_CTS_Msk

/* DR */
#define USART_DR_DR_Pos (0U)
/* Nine bits wide, for frames with USART_CR1_M set. With 8-bit frames and parity on, the parity bit
   arrives as bit 7, so the receiver has to mask with 0x7F to get the data. */
#define USART_DR_DR_Msk (0x1FFUL << USART_DR_DR_Pos)
#define USART_DR_DR USART_DR_DR_Msk

/* BRR: USARTDIV in 12.4 fixed point, i.e. just f_pclk / baud rounded. */
#define USART_BRR_DIV_Fraction_Pos (0U)
/* At 72 MHz and 115200 baud the divisor is 625 = 0x271, so the mantissa is 39 and the fraction 1.
   The whole number goes into BRR as it is, with no need to split it. At 36 MHz it is 312.5;
   rounding up to 313 gives about 115016 baud, 0.16 percent low. */
#define USART_BRR_DIV_Fraction_Msk (0xFUL << USART_BRR_DIV_Fraction_Pos)
#define USART_BRR_DIV_Fraction USART_BRR_DIV_Fraction_Msk
#define USART_BRR_DIV_Mantissa_Pos (4U)
#define USART_BRR_DIV_Mantissa_Msk (0xFFFUL << USART_BRR_DIV_Mantissa_Pos)
#define USART_BRR_DIV_Mantissa USART_BRR_DIV_Mantissa_Msk

/* CR1 */
#define USART_CR1_SBK_Pos (0U)
#define USART_CR1_SBK_Msk (0x1UL << USART_CR1_SBK_Pos)
#define USART_CR1_SBK USART_CR1_SBK_Msk
#define USART_CR1_RWU_Pos (1U)
#define USART_CR1_RWU_Msk (0x1UL << USART_CR1_RWU_Pos)
#define USART_CR1_RWU USART_CR1_RWU_Msk
#define USART_CR1_RE_Pos (2U)
#define USART_CR1_RE_Msk (0x1UL << USART_CR1_RE_Pos)
#define USART_CR1_RE USART_CR1_RE_Msk
#define USART_CR1_TE_Pos (3U)
#define USART_CR1_TE_Msk (0x1UL << USART_CR1_TE_Pos)
#define USART_CR1_TE USART_CR1_TE_Msk
#define USART_CR1_IDLEIE_Pos (4U)
/* IDLEIE, RXNEIE, TCIE and TXEIE have the same bit positions as their flags in SR, so SR & CR1
   masked to bits 4 to 7 leaves the enabled sources that are active. PEIE breaks the pattern: it is
   bit 8 while PE is bit 0. */
#define USART_CR1_IDLEIE_Msk (0x1UL << USART_CR1_IDLEIE_Pos)
#define USART_CR1_IDLEIE USART_CR1_IDLEIE_Msk
#define USART_CR1_RXNEIE_Pos (5U)
#define USART_CR1_RXNEIE_Msk (0x1UL << USART_CR1_RXNEIE_Pos)
#define USART_CR1_RXNEIE USART_CR1_RXNEIE_Msk
#define USART_CR1_TCIE_Pos (6U)
#define USART_CR1_TCIE_Msk (0x1UL << USART_CR1_TCIE_Pos)
#define USART_CR1_TCIE USART_CR1_TCIE_Msk
#define USART_CR1_TXEIE_Pos (7U)
/* TXE stays 1 as long as there is nothing to send. Set this when data is queued and clear it when
   the queue runs empty, or the interrupt fires without pause. */
#define USART_CR1_TXEIE_Msk (0x1UL << USART_CR1_TXEIE_Pos)
#define USART_CR1_TXEIE USART_CR1_TXEIE_Msk
#define USART_CR1_PEIE_Pos (8U)
#define USART_CR1_PEIE_Msk (0x1UL << USART_CR1_PEIE_Pos)
#define USART_CR1_PEIE USART_CR1_PEIE_Msk
#define USART_CR1_PS_Pos (9U)
#define USART_CR1_PS_Msk (0x1UL << USART_CR1_PS_Pos)
#define USART_CR1_PS USART_CR1_PS_Msk
#define USART_CR1_PCE_Pos (10U)
/* Parity takes up one bit of the frame length. Eight data bits plus parity thus need M set as
   well, while M clear leaves seven data bits. */
#define USART_CR1_PCE_Msk (0x1UL << USART_CR1_PCE_Pos)
#define USART_CR1_PCE USART_CR1_PCE_Msk
#define USART_CR1_WAKE_Pos (11U)
#define USART_CR1_WAKE_Msk (0x1UL << USART_CR1_WAKE_Pos)
#define USART_CR1_WAKE USART_CR1_WAKE_Msk
#define USART_CR1_M_Pos (12U) /* 9 data bits; parity, if on, takes the top one */
#define USART_CR1_M_Msk (0x1UL << USART_CR1_M_Pos)
#define USART_CR1_M USART_CR1_M_Msk
#define USART_CR1_UE_Pos (13U)
/* Gates the whole block. Turn it on before relying on TE or RE, and set word length, stop bits and
   BRR before the first frame is sent. */
#define USART_CR1_UE_Msk (0x1UL << USART_CR1_UE_Pos)
#define USART_CR1_UE USART_CR1_UE_Msk

/* CR2 */
#define USART_CR2_ADD_Pos (0U)
#define USART_CR2_ADD_Msk (0xFUL << USART_CR2_ADD_Pos)
#define USART_CR2_ADD USART_CR2_ADD_Msk
#define USART_CR2_LBDL_Pos (5U)
#define USART_CR2_LBDL_Msk (0x1UL << USART_CR2_LBDL_Pos)
#define USART_CR2_LBDL USART_CR2_LBDL_Msk
#define USART_CR2_LBDIE_Pos (6U)
#define USART_CR2_LBDIE_Msk (0x1UL << USART_CR2_LBDIE_Pos)
#define USART_CR2_LBDIE USART_CR2_LBDIE_Msk
#define USART_CR2_LBCL_Pos (8U)
#define USART_CR2_LBCL_Msk (0x1UL << USART_CR2_LBCL_Pos)
#define USART_CR2_LBCL USART_CR2_LBCL_Msk
#define USART_CR2_CPHA_Pos (9U)
#define USART_CR2_CPHA_Msk (0x1UL << USART_CR2_CPHA_Pos)
#define USART_CR2_CPHA USART_CR2_CPHA_Msk
#define USART_CR2_CPOL_Pos (10U)
#define USART_CR2_CPOL_Msk (0x1UL << USART_CR2_CPOL_Pos)
#define USART_CR2_CPOL USART_CR2_CPOL_Msk
#define USART_CR2_CLKEN_Pos (11U)
#define USART_CR2_CLKEN_Msk (0x1UL << USART_CR2_CLKEN_Pos)
#define USART_CR2_CLKEN USART_CR2_CLKEN_Msk
#define USART_CR2_STOP_Pos (12U) /* 00 1, 01 0.5, 10 2, 11 1.5 stop bits */
/* Two stop bits are the value 2, that is 0x2000 or USART_CR2_STOP_1. The field value is not the
   number of stop bits. */
#define USART_CR2_STOP_Msk (0x3UL << USART_CR2_STOP_Pos)
#define USART_CR2_STOP USART_CR2_STOP_Msk
#define USART_CR2_STOP_0 (0x1UL << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_1 (0x2UL << USART_CR2_STOP_Pos)
#define USART_CR2_LINEN_Pos (14U)
#define USART_CR2_LINEN_Msk (0x1UL << USART_CR2_LINEN_Pos)
#define USART_CR2_LINEN USART_CR2_LINEN_Msk

/* CR3 */
#define USART_CR3_EIE_Pos (0U)
/* Reports framing, noise and overrun errors when reception runs by DMA, where no code reads SR for
   each byte. Without DMA these errors are noticed through the RXNE path. */
#define USART_CR3_EIE_Msk (0x1UL << USART_CR3_EIE_Pos)
#define USART_CR3_EIE USART_CR3_EIE_Msk
#define USART_CR3_IREN_Pos (1U)
#define USART_CR3_IREN_Msk (0x1UL << USART_CR3_IREN_Pos)
#define USART_CR3_IREN USART_CR3_IREN_Msk
#define USART_CR3_IRLP_Pos (2U)
#define USART_CR3_IRLP_Msk (0x1UL << USART_CR3_IRLP_Pos)
#define USART_CR3_IRLP USART_CR3_IRLP_Msk
#define USART_CR3_HDSEL_Pos (3U)
/* Transmit and receive share the TX pin and the RX pin is no longer used. The pin should be
   open-drain with a pull-up, since either end may drive the line. */
#define USART_CR3_HDSEL_Msk (0x1UL << USART_CR3_HDSEL_Pos)
#define USART_CR3_HDSEL USART_CR3_HDSEL_Msk
#define USART_CR3_NACK_Pos (4U)
#define USART_CR3_NACK_Msk (0x1UL << USART_CR3_NACK_Pos)
#define USART_CR3_NACK USART_CR3_NACK_Msk
#define USART_CR3_SCEN_Pos (5U)
#define USART_CR3_SCEN_Msk (0x1UL << USART_CR3_SCEN_Pos)
#define USART_CR3_SCEN USART_CR3_SCEN_Msk
#define USART_CR3_DMAR_Pos (6U)
#define USART_CR3_DMAR_Msk (0x1UL << USART_CR3_DMAR_Pos)
#define USART_CR3_DMAR USART_CR3_DMAR_Msk
#define USART_CR3_DMAT_Pos (7U)
#define USART_CR3_DMAT_Msk (0x1UL << USART_CR3_DMAT_Pos)
#define USART_CR3_DMAT USART_CR3_DMAT_Msk
#define USART_CR3_RTSE_Pos (8U)
/* Hardware flow control for USART1 uses PA12 for RTS and PA11 for CTS. These are the USB and
   default CAN pins too, so those uses exclude each other. */
#define USART_CR3_RTSE_Msk (0x1UL << USART_CR3_RTSE_Pos)
#define USART_CR3_RTSE USART_CR3_RTSE_Msk
#define USART_CR3_CTSE_Pos (9U)
#define USART_CR3_CTSE_Msk (0x1UL << USART_CR3_CTSE_Pos)
#define USART_CR3_CTSE USART_CR3_CTSE_Msk
#define USART_CR3_CTSIE_Pos (10U)
#define USART_CR3_CTSIE_Msk (0x1UL << USART_CR3_CTSIE_Pos)
#define USART_CR3_CTSIE USART_CR3_CTSIE_Msk

/* GTPR */
#define USART_GTPR_PSC_Pos (0U)
#define USART_GTPR_PSC_Msk (0xFFUL << USART_GTPR_PSC_Pos)
#define USART_GTPR_PSC USART_GTPR_PSC_Msk
#define USART_GTPR_GT_Pos (8U)
#define USART_GTPR_GT_Msk (0xFFUL << USART_GTPR_GT_Pos)
#define USART_GTPR_GT USART_GTPR_GT_Msk

/* ---- I2C bits ------------------------------------------------------------- */

/* CR1 */
#define I2C_CR1_PE_Pos (0U)
/* Enable this after FREQ, CCR and TRISE are set. Clearing it also clears ACK, so ACK has to be set
   again after every enable. */
#define I2C_CR1_PE_Msk (0x1UL << I2C_CR1_PE_Pos)
#define I2C_CR1_PE I2C_CR1_PE_Msk
#define I2C_CR1_SMBUS_Pos (1U)
#define I2C_CR1_SMBUS_Msk (0x1UL << I2C_CR1_SMBUS_Pos)
#define I2C_CR1_SMBUS I2C_CR1_SMBUS_Msk
#define I2C_CR1_SMBTYPE_Pos (3U)
#define I2C_CR1_SMBTYPE_Msk (0x1UL << I2C_CR1_SMBTYPE_Pos)
#define I2C_CR1_SMBTYPE I2C_CR1_SMBTYPE_Msk
#define I2C_CR1_ENARP_Pos (4U)
#define I2C_CR1_ENARP_Msk (0x1UL << I2C_CR1_ENARP_Pos)
#define I2C_CR1_ENARP I2C_CR1_ENARP_Msk
#define I2C_CR1_ENPEC_Pos (5U)
#define I2C_CR1_ENPEC_Msk (0x1UL << I2C_CR1_ENPEC_Pos)
#define I2C_CR1_ENPEC I2C_CR1_ENPEC_Msk
#define I2C_CR1_ENGC_Pos (6U)
#define I2C_CR1_ENGC_Msk (0x1UL << I2C_CR1_ENGC_Pos)
#define I2C_CR1_ENGC I2C_CR1_ENGC_Msk
#define I2C_CR1_NOSTRETCH_Pos (7U)
#define I2C_CR1_NOSTRETCH_Msk (0x1UL << I2C_CR1_NOSTRETCH_Pos)
#define I2C_CR1_NOSTRETCH I2C_CR1_NOSTRETCH_Msk
#define I2C_CR1_START_Pos (8U)
/* Hardware clears this once the start condition is on the bus. Avoid other writes to CR1 while
   START or STOP is still pending, as a read-modify-write could request the condition a second
   time. */
#define I2C_CR1_START_Msk (0x1UL << I2C_CR1_START_Pos)
#define I2C_CR1_START I2C_CR1_START_Msk
#define I2C_CR1_STOP_Pos (9U)
#define I2C_CR1_STOP_Msk (0x1UL << I2C_CR1_STOP_Pos)
#define I2C_CR1_STOP I2C_CR1_STOP_Msk
#define I2C_CR1_ACK_Pos (10U)
/* Decides the answer to the next byte received, so it must be cleared ahead of the last one. For a
   one-byte read that means before ADDR is cleared; later the slave would get an ACK and go on to
   send another byte. */
#define I2C_CR1_ACK_Msk (0x1UL << I2C_CR1_ACK_Pos)
#define I2C_CR1_ACK I2C_CR1_ACK_Msk
#define I2C_CR1_POS_Pos (11U)
/* Makes ACK apply to the byte after the current one. It exists for two-byte reads, where the NACK
   for the second byte must be prepared before the first has arrived. */
#define I2C_CR1_POS_Msk (0x1UL << I2C_CR1_POS_Pos)
#define I2C_CR1_POS I2C_CR1_POS_Msk
#define I2C_CR1_PEC_Pos (12U)
#define I2C_CR1_PEC_Msk (0x1UL << I2C_CR1_PEC_Pos)
#define I2C_CR1_PEC I2C_CR1_PEC_Msk
#define I2C_CR1_ALERT_Pos (13U)
#define I2C_CR1_ALERT_Msk (0x1UL << I2C_CR1_ALERT_Pos)
#define I2C_CR1_ALERT I2C_CR1_ALERT_Msk
#define I2C_CR1_SWRST_Pos (15U) /* the way out of a BUSY flag stuck after a glitch */
/* Holds the block in reset while it is 1 and has to be written back to 0. The other registers lose
   their contents, so CR2, CCR, TRISE and PE must be set up again. */
#define I2C_CR1_SWRST_Msk (0x1UL << I2C_CR1_SWRST_Pos)
#define I2C_CR1_SWRST I2C_CR1_SWRST_Msk

/* CR2 */
#define I2C_CR2_FREQ_Pos (0U) /* APB1 clock in MHz, 2..36 */
/* A plain number of MHz, 36 for a 36 MHz bus. It does not set the bus speed, which comes from CCR;
   the block uses it to time its setup and hold periods. */
#define I2C_CR2_FREQ_Msk (0x3FUL << I2C_CR2_FREQ_Pos)
#define I2C_CR2_FREQ I2C_CR2_FREQ_Msk
#define I2C_CR2_ITERREN_Pos (8U)
#define I2C_CR2_ITERREN_Msk (0x1UL << I2C_CR2_ITERREN_Pos)
#define I2C_CR2_ITERREN I2C_CR2_ITERREN_Msk
#define I2C_CR2_ITEVTEN_Pos (9U)
#define I2C_CR2_ITEVTEN_Msk (0x1UL << I2C_CR2_ITEVTEN_Pos)
#define I2C_CR2_ITEVTEN I2C_CR2_ITEVTEN_Msk
#define I2C_CR2_ITBUFEN_Pos (10U)
/* Adds TXE and RXNE to the event interrupt, and works only together with ITEVTEN. With it clear,
   BTF still interrupts, which suits a handler that moves the last bytes in pairs. */
#define I2C_CR2_ITBUFEN_Msk (0x1UL << I2C_CR2_ITBUFEN_Pos)
#define I2C_CR2_ITBUFEN I2C_CR2_ITBUFEN_Msk
#define I2C_CR2_DMAEN_Pos (11U)
#define I2C_CR2_DMAEN_Msk (0x1UL << I2C_CR2_DMAEN_Pos)
#define I2C_CR2_DMAEN I2C_CR2_DMAEN_Msk
#define I2C_CR2_LAST_Pos (12U)
/* Tells the block that the end of the DMA transfer is the end of the read, so that it sends a NACK
   for the last byte. Without it the slave would expect to continue. */
#define I2C_CR2_LAST_Msk (0x1UL << I2C_CR2_LAST_Pos)
#define I2C_CR2_LAST I2C_CR2_LAST_Msk

/* OAR1; bit 14 has no name but must be kept at 1 by software. */
#define I2C_OAR1_ADD0_Pos (0U)
#define I2C_OAR1_ADD0_Msk (0x1UL << I2C_OAR1_ADD0_Pos)
#define I2C_OAR1_ADD0 I2C_OAR1_ADD0_Msk
#define I2C_OAR1_ADD1_7_Pos (1U)
/* A 7-bit address sits one bit up, with ADD0 unused. Address 0x3C is stored as 0x78, and with bit
   14 kept at 1 the register value is 0x4078. */
#define I2C_OAR1_ADD1_7_Msk (0x7FUL << I2C_OAR1_ADD1_7_Pos)
#define I2C_OAR1_ADD1_7 I2C_OAR1_ADD1_7_Msk
#define I2C_OAR1_ADD8_9_Pos (8U)
#define I2C_OAR1_ADD8_9_Msk (0x3UL << I2C_OAR1_ADD8_9_Pos)
#define I2C_OAR1_ADD8_9 I2C_OAR1_ADD8_9_Msk
#define I2C_OAR1_ADDMODE_Pos (15U)
#define I2C_OAR1_ADDMODE_Msk (0x1UL << I2C_OAR1_ADDMODE_Pos)
#define I2C_OAR1_ADDMODE I2C_OAR1_ADDMODE_Msk

/* OAR2 */
#define I2C_OAR2_ENDUAL_Pos (0U)
#define I2C_OAR2_ENDUAL_Msk (0x1UL << I2C_OAR2_ENDUAL_Pos)
#define I2C_OAR2_ENDUAL I2C_OAR2_ENDUAL_Msk
#define I2C_OAR2_ADD2_Pos (1U)
#define I2C_OAR2_ADD2_Msk (0x7FUL << I2C_OAR2_ADD2_Pos)
#define I2C_OAR2_ADD2 I2C_OAR2_ADD2_Msk

/* DR */
#define I2C_DR_DR_Pos (0U)
/* Carries the address byte as well as the data. For a device at 0x3C the byte after a start is
   0x78 for a write and 0x79 for a read, so the address is shifted by software. */
#define I2C_DR_DR_Msk (0xFFUL << I2C_DR_DR_Pos)
#define I2C_DR_DR I2C_DR_DR_Msk

/* SR1. ADDR is cleared by reading SR1 then SR2; keep that read of SR2. */
#define I2C_SR1_SB_Pos (0U)
/* The start condition has been sent. It clears when SR1 is read and the address byte is then
   written to DR, so polling SR1 already does the first half. */
#define I2C_SR1_SB_Msk (0x1UL << I2C_SR1_SB_Pos)
#define I2C_SR1_SB I2C_SR1_SB_Msk
#define I2C_SR1_ADDR_Pos (1U)
/* The bus is held, with SCL low, until this is cleared. Settings for the coming bytes, such as
   ACK, belong between seeing the flag and reading SR2. */
#define I2C_SR1_ADDR_Msk (0x1UL << I2C_SR1_ADDR_Pos)
#define I2C_SR1_ADDR I2C_SR1_ADDR_Msk
#define I2C_SR1_BTF_Pos (2U)
/* Both DR and the shift register are waiting on software. When sending, this means the last byte
   is completely out, which is the right moment for STOP; TXE alone comes one byte earlier. */
#define I2C_SR1_BTF_Msk (0x1UL << I2C_SR1_BTF_Pos)
#define I2C_SR1_BTF I2C_SR1_BTF_Msk
#define I2C_SR1_ADD10_Pos (3U)
#define I2C_SR1_ADD10_Msk (0x1UL << I2C_SR1_ADD10_Pos)
#define I2C_SR1_ADD10 I2C_SR1_ADD10_Msk
#define I2C_SR1_STOPF_Pos (4U)
#define I2C_SR1_STOPF_Msk (0x1UL << I2C_SR1_STOPF_Pos)
#define I2C_SR1_STOPF I2C_SR1_STOPF_Msk
#define I2C_SR1_RXNE_Pos (6U)
#define I2C_SR1_RXNE_Msk (0x1UL << I2C_SR1_RXNE_Pos)
#define I2C_SR1_RXNE I2C_SR1_RXNE_Msk
#define I2C_SR1_TXE_Pos (7U)
#define I2C_SR1_TXE_Msk (0x1UL << I2C_SR1_TXE_Pos)
#define I2C_SR1_TXE I2C_SR1_TXE_Msk
#define I2C_SR1_BERR_Pos (8U)
#define I2C_SR1_BERR_Msk (0x1UL << I2C_SR1_BERR_Pos)
#define I2C_SR1_BERR I2C_SR1_BERR_Msk
#define I2C_SR1_ARLO_Pos (9U)
#define I2C_SR1_ARLO_Msk (0x1UL << I2C_SR1_ARLO_Pos)
#define I2C_SR1_ARLO I2C_SR1_ARLO_Msk
#define I2C_SR1_AF_Pos (10U) /* NACK received; cleared by writing 0 */
/* A NACK does not free the bus by itself, so the master still has to send STOP. Clear the flag by
   writing ~I2C_SR1_AF to SR1: ones have no effect on the other error flags, whereas a
   read-modify-write may wipe out one that was set in between. */
#define I2C_SR1_AF_Msk (0x1UL << I2C_SR1_AF_Pos)
#define I2C_SR1_AF I2C_SR1_AF_Msk
#define I2C_SR1_OVR_Pos (11U)
#define I2C_SR1_OVR_Msk (0x1UL << I2C_SR1_OVR_Pos)
#define I2C_SR1_OVR I2C_SR1_OVR_Msk
#define I2C_SR1_PECERR_Pos (12U)
#define I2C_SR1_PECERR_Msk (0x1UL << I2C_SR1_PECERR_Pos)
#define I2C_SR1_PECERR I2C_SR1_PECERR_Msk
#define I2C_SR1_TIMEOUT_Pos (14U)
#define I2C_SR1_TIMEOUT_Msk (0x1UL << I2C_SR1_TIMEOUT_Pos)
#define I2C_SR1_TIMEOUT I2C_SR1_TIMEOUT_Msk
#define I2C_SR1_SMBALERT_Pos (15U)
#define I2C_SR1_SMBALERT_Msk (0x1UL << I2C_SR1_SMBALERT_Pos)
#define I2C_SR1_SMBALERT I2C_SR1_SMBALERT_Msk

/* SR2 */
#define I2C_SR2_MSL_Pos (0U)
#define I2C_SR2_MSL_Msk (0x1UL << I2C_SR2_MSL_Pos)
#define I2C_SR2_MSL I2C_SR2_MSL_Msk
#define I2C_SR2_BUSY_Pos (1U)
/* Follows the state of the lines, including traffic between other devices. Check it before START,
   with a timeout, as a slave that holds SDA low keeps it set. */
#define I2C_SR2_BUSY_Msk (0x1UL << I2C_SR2_BUSY_Pos)
#define I2C_SR2_BUSY I2C_SR2_BUSY_Msk
#define I2C_SR2_TRA_Pos (2U)
#define I2C_SR2_TRA_Msk (0x1UL << I2C_SR2_TRA_Pos)
#define I2C_SR2_TRA I2C_SR2_TRA_Msk
#define I2C_SR2_GENCALL_Pos (4U)
#define I2C_SR2_GENCALL_Msk (0x1UL << I2C_SR2_GENCALL_Pos)
#define I2C_SR2_GENCALL I2C_SR2_GENCALL_Msk
#define I2C_SR2_SMBDEFAULT_Pos (5U)
#define I2C_SR2_SMBDEFAULT_Msk (0x1UL << I2C_SR2_SMBDEFAULT_Pos)
#define I2C_SR2_SMBDEFAULT I2C_SR2_SMBDEFAULT_Msk
#define I2C_SR2_SMBHOST_Pos (6U)
#define I2C_SR2_SMBHOST_Msk (0x1UL << I2C_SR2_SMBHOST_Pos)
#define I2C_SR2_SMBHOST I2C_SR2_SMBHOST_Msk
#define I2C_SR2_DUALF_Pos (7U)
#define I2C_SR2_DUALF_Msk (0x1UL << I2C_SR2_DUALF_Pos)
#define I2C_SR2_DUALF I2C_SR2_DUALF_Msk
#define I2C_SR2_PEC_Pos (8U)
#define I2C_SR2_PEC_Msk (0xFFUL << I2C_SR2_PEC_Pos)
#define I2C_SR2_PEC I2C_SR2_PEC_Msk

/* CCR; only written while PE is clear. */
#define I2C_CCR_CCR_Pos (0U)
/* In standard mode a clock period is 2 * CCR APB1 cycles, so 36 MHz at 100 kHz takes 36000000 /
   200000 = 180. In fast mode with DUTY clear it is 3 * CCR cycles, so 400 kHz takes 30. With FS
   set the register then holds 0x801E. */
#define I2C_CCR_CCR_Msk (0xFFFUL << I2C_CCR_CCR_Pos)
#define I2C_CCR_CCR I2C_CCR_CCR_Msk
#define I2C_CCR_DUTY_Pos (14U)
#define I2C_CCR_DUTY_Msk (0x1UL << I2C_CCR_DUTY_Pos)
#define I2C_CCR_DUTY I2C_CCR_DUTY_Msk
#define I2C_CCR_FS_Pos (15U)
/* Selects fast mode and with it the other CCR formula. Setting it without recomputing CCR changes
   the bus speed: 180 at 36 MHz would give about 67 kHz. */
#define I2C_CCR_FS_Msk (0x1UL << I2C_CCR_FS_Pos)
#define I2C_CCR_FS I2C_CCR_FS_Msk

/* TRISE: max rise time in APB1 cycles + 1 (FREQ + 1 in standard mode). */
#define I2C_TRISE_TRISE_Pos (0U)
/* At 36 MHz the 1000 ns allowed in standard mode are 36 cycles, so the value is 37. Fast mode
   allows 300 ns, or 10.8 cycles; cut to 10, plus 1, that is 11. */
#define I2C_TRISE_TRISE_Msk (0x3FUL << I2C_TRISE_TRISE_Pos)
#define I2C_TRISE_TRISE I2C_TRISE_TRISE_Msk

/* ---- FLASH interface bits ------------------------------------------------- */

/* ACR: 0 wait states up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz.
 * The _0.._2 names are single bits of the field, not wait-state counts. */
#define FLASH_ACR_LATENCY_Pos (0U)
/* Raise the wait states before switching to a faster clock and lower them after switching to a
   slower one. In the wrong order the core fetches faster than flash can deliver and reads garbage
   instructions. */
#define FLASH_ACR_LATENCY_Msk (0x7UL << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_LATENCY FLASH_ACR_LATENCY_Msk
#define FLASH_ACR_LATENCY_0 (0x1UL << FLASH_ACR_LATENCY_Pos)
/* This is the value 2 and so the right setting for 72 MHz. LATENCY_2 is the value 4, which is not
   a defined setting. */
#define FLASH_ACR_LATENCY_1 (0x2UL << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_LATENCY_2 (0x4UL << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_HLFCYA_Pos (3U)
#define FLASH_ACR_HLFCYA_Msk (0x1UL << FLASH_ACR_HLFCYA_Pos)
#define FLASH_ACR_HLFCYA FLASH_ACR_HLFCYA_Msk
#define FLASH_ACR_PRFTBE_Pos (4U)
/* The prefetch buffer hides most of the wait states in straight-line code. It has to stay on
   whenever HPRE divides the AHB clock. PRFTBS below reports whether it is really active. */
#define FLASH_ACR_PRFTBE_Msk (0x1UL << FLASH_ACR_PRFTBE_Pos)
#define FLASH_ACR_PRFTBE FLASH_ACR_PRFTBE_Msk
#define FLASH_ACR_PRFTBS_Pos (5U)
#define FLASH_ACR_PRFTBS_Msk (0x1UL << FLASH_ACR_PRFTBS_Pos)
#define FLASH_ACR_PRFTBS FLASH_ACR_PRFTBS_Msk

/* Unlock sequence for CR (KEYR) and, after that, for OPTKEYR. */
#define FLASH_KEY1 (0x45670123UL)
/* Write KEY1 and then KEY2 to KEYR. A wrong value or order locks CR until the next reset, so check
   FLASH_CR_LOCK first and skip the sequence if the controller is already unlocked. */
#define FLASH_KEY2 (0xCDEF89ABUL)

/* SR */
#define FLASH_SR_BSY_Pos (0U)
/* An erase or write is running. Wait for it to clear before starting another one or writing to CR.
   Code that itself runs from flash stalls on its next fetch meanwhile, and interrupts are delayed
   with it. */
#define FLASH_SR_BSY_Msk (0x1UL << FLASH_SR_BSY_Pos)
#define FLASH_SR_BSY FLASH_SR_BSY_Msk
#define FLASH_SR_PGERR_Pos (2U)
/* The target half-word was not erased, so it did not read 0xFFFF before the write. This flag,
   WRPRTERR and EOP are cleared by writing 1, the opposite of the timer's UIF. Clear them before an
   operation so that old results are not taken for new ones. */
#define FLASH_SR_PGERR_Msk (0x1UL << FLASH_SR_PGERR_Pos)
#define FLASH_SR_PGERR FLASH_SR_PGERR_Msk
#define FLASH_SR_WRPRTERR_Pos (4U)
#define FLASH_SR_WRPRTERR_Msk (0x1UL << FLASH_SR_WRPRTERR_Pos)
#define FLASH_SR_WRPRTERR FLASH_SR_WRPRTERR_Msk
#define FLASH_SR_EOP_Pos (5U)
#define FLASH_SR_EOP_Msk (0x1UL << FLASH_SR_EOP_Pos)
#define FLASH_SR_EOP FLASH_SR_EOP_Msk

/* CR */
#define FLASH_CR_PG_Pos (0U)
/* While this is set, a 16-bit write to a flash address programs it. Byte and 32-bit writes are not
   accepted and end in a bus fault, so longer data goes in one half-word at a time. */
#define FLASH_CR_PG_Msk (0x1UL << FLASH_CR_PG_Pos)
#define FLASH_CR_PG FLASH_CR_PG_Msk
#define FLASH_CR_PER_Pos (1U)
/* Page erase runs in order: set PER, load AR with an address in the page, set STRT, wait for BSY
   to clear, clear PER. Pages are 1 KiB on this density, so the last page of a 64 KiB part starts
   at 0x0800FC00. */
#define FLASH_CR_PER_Msk (0x1UL << FLASH_CR_PER_Pos)
#define FLASH_CR_PER FLASH_CR_PER_Msk
#define FLASH_CR_MER_Pos (2U)
/* Erases the whole main flash, including the program that sets it, so it is of use to code running
   from RAM or to a debugger. */
#define FLASH_CR_MER_Msk (0x1UL << FLASH_CR_MER_Pos)
#define FLASH_CR_MER FLASH_CR_MER_Msk
#define FLASH_CR_OPTPG_Pos (4U)
#define FLASH_CR_OPTPG_Msk (0x1UL << FLASH_CR_OPTPG_Pos)
#define FLASH_CR_OPTPG FLASH_CR_OPTPG_Msk
#define FLASH_CR_OPTER_Pos (5U)
#define FLASH_CR_OPTER_Msk (0x1UL << FLASH_CR_OPTER_Pos)
#define FLASH_CR_OPTER FLASH_CR_OPTER_Msk
#define FLASH_CR_STRT_Pos (6U)
#define FLASH_CR_STRT_Msk (0x1UL << FLASH_CR_STRT_Pos)
#define FLASH_CR_STRT FLASH_CR_STRT_Msk
#define FLASH_CR_LOCK_Pos (7U)
/* Software can set this bit but not clear it; opening takes the key sequence. Set it again after
   every update so that a runaway write cannot change flash. */
#define FLASH_CR_LOCK_Msk (0x1UL << FLASH_CR_LOCK_Pos)
#define FLASH_CR_LOCK FLASH_CR_LOCK_Msk
#define FLASH_CR_OPTWRE_Pos (9U)
/* Set by hardware after the keys have been written to OPTKEYR. Option bytes stay protected until
   then, even with LOCK already open. */
#define FLASH_CR_OPTWRE_Msk (0x1UL << FLASH_CR_OPTWRE_Pos)
#define FLASH_CR_OPTWRE FLASH_CR_OPTWRE_Msk
#define FLASH_CR_ERRIE_Pos (10U)
#define FLASH_CR_ERRIE_Msk (0x1UL << FLASH_CR_ERRIE_Pos)
#define FLASH_CR_ERRIE FLASH_CR_ERRIE_Msk
#define FLASH_CR_EOPIE_Pos (12U)
#define FLASH_CR_EOPIE_Msk (0x1UL << FLASH_CR_EOPIE_Pos)
#define FLASH_CR_EOPIE FLASH_CR_EOPIE_Msk

/* ---- TIM bits (the few a tick or PWM timer needs) ------------------------- */

#define TIM_CR1_CEN_Pos (0U)
/* Starts the counter. Load PSC and ARR and force an update through EGR first, so that the first
   period already has the right length. */
#define TIM_CR1_CEN_Msk (0x1UL << TIM_CR1_CEN_Pos)
#define TIM_CR1_CEN TIM_CR1_CEN_Msk
#define TIM_CR1_UDIS_Pos (1U)
#define TIM_CR1_UDIS_Msk (0x1UL << TIM_CR1_UDIS_Pos)
#define TIM_CR1_UDIS TIM_CR1_UDIS_Msk
#define TIM_CR1_URS_Pos (2U)
/* With this set, just a counter overflow or underflow raises UIF, and an update forced by software
   does not. Set it before writing UG to avoid a false first interrupt. */
#define TIM_CR1_URS_Msk (0x1UL << TIM_CR1_URS_Pos)
#define TIM_CR1_URS TIM_CR1_URS_Msk
#define TIM_CR1_OPM_Pos (3U)
#define TIM_CR1_OPM_Msk (0x1UL << TIM_CR1_OPM_Pos)
#define TIM_CR1_OPM TIM_CR1_OPM_Msk
#define TIM_CR1_DIR_Pos (4U)
#define TIM_CR1_DIR_Msk (0x1UL << TIM_CR1_DIR_Pos)
#define TIM_CR1_DIR TIM_CR1_DIR_Msk
#define TIM_CR1_CMS_Pos (5U)
#define TIM_CR1_CMS_Msk (0x3UL << TIM_CR1_CMS_Pos)
#define TIM_CR1_CMS TIM_CR1_CMS_Msk
#define TIM_CR1_ARPE_Pos (7U)
/* With preload on, a new ARR takes effect at the next update. With it off the change is immediate:
   if CNT is at 500 and ARR drops to 400, the counter misses the match and runs on to 0xFFFF before
   it wraps. */
#define TIM_CR1_ARPE_Msk (0x1UL << TIM_CR1_ARPE_Pos)
#define TIM_CR1_ARPE TIM_CR1_ARPE_Msk
#define TIM_CR1_CKD_Pos (8U)
/* Sets the sampling clock for the input filters and dead time. It does not slow the counter, which
   is the job of PSC. */
#define TIM_CR1_CKD_Msk (0x3UL << TIM_CR1_CKD_Pos)
#define TIM_CR1_CKD TIM_CR1_CKD_Msk
#define TIM_DIER_UIE_Pos (0U)
#define TIM_DIER_UIE_Msk (0x1UL << TIM_DIER_UIE_Pos)
#define TIM_DIER_UIE TIM_DIER_UIE_Msk
#define TIM_SR_UIF_Pos (0U) /* cleared by writing 0 */
/* Write ~TIM_SR_UIF to SR, so that flags set in the meantime survive. Do it early in the handler:
   the write takes a few cycles to arrive, and as the last instruction it may come too late and
   cause a second entry. */
#define TIM_SR_UIF_Msk (0x1UL << TIM_SR_UIF_Pos)
#define TIM_SR_UIF TIM_SR_UIF_Msk
#define TIM_EGR_UG_Pos (0U) /* forces PSC/ARR preload into the live registers */
/* PSC is buffered even with ARPE off, so without this the first period would run with the old
   prescaler. It also resets the counter and raises UIF unless URS is set. */
#define TIM_EGR_UG_Msk (0x1UL << TIM_EGR_UG_Pos)
#define TIM_EGR_UG TIM_EGR_UG_Msk

/* ---- SPI bits ------------------------------------------------------------- */

#define SPI_CR1_CPHA_Pos (0U)
/* CPOL and CPHA together are the usual mode number, CPOL * 2 + CPHA, and because of their
   positions they equal bits 1..0 of CR1. Mode 3 is simply 0x3. Both have to match the attached
   device. */
#define SPI_CR1_CPHA_Msk (0x1UL << SPI_CR1_CPHA_Pos)
#define SPI_CR1_CPHA SPI_CR1_CPHA_Msk
#define SPI_CR1_CPOL_Pos (1U)
#define SPI_CR1_CPOL_Msk (0x1UL << SPI_CR1_CPOL_Pos)
#define SPI_CR1_CPOL SPI_CR1_CPOL_Msk
#define SPI_CR1_MSTR_Pos (2U)
#define SPI_CR1_MSTR_Msk (0x1UL << SPI_CR1_MSTR_Pos)
#define SPI_CR1_MSTR SPI_CR1_MSTR_Msk
#define SPI_CR1_BR_Pos (3U) /* f_pclk / 2^(BR+1) */
/* SPI1 at 72 MHz needs BR = 1 for 18 MHz, the fastest rate these parts allow. SPI2 at 36 MHz
   reaches the same with BR = 0. */
#define SPI_CR1_BR_Msk (0x7UL << SPI_CR1_BR_Pos)
#define SPI_CR1_BR SPI_CR1_BR_Msk
#define SPI_CR1_BR_0 (0x1UL << SPI_CR1_BR_Pos)
#define SPI_CR1_BR_1 (0x2UL << SPI_CR1_BR_Pos)
#define SPI_CR1_BR_2 (0x4UL << SPI_CR1_BR_Pos)
#define SPI_CR1_SPE_Pos (6U)
/* Set mode, rate and frame size before this bit. A common master setup, mode 0 with 8-bit frames,
   software NSS and BR = 1, is SSM + SSI + SPE + BR_0 + MSTR = 0x34C. */
#define SPI_CR1_SPE_Msk (0x1UL << SPI_CR1_SPE_Pos)
#define SPI_CR1_SPE SPI_CR1_SPE_Msk
#define SPI_CR1_LSBFIRST_Pos (7U)
#define SPI_CR1_LSBFIRST_Msk (0x1UL << SPI_CR1_LSBFIRST_Pos)
#define SPI_CR1_LSBFIRST SPI_CR1_LSBFIRST_Msk
#define SPI_CR1_SSI_Pos (8U)
/* The level the block believes to be on NSS when SSM is set. A master must keep it at 1: a 0 looks
   like another master taking over, which raises MODF and clears MSTR and SPE. */
#define SPI_CR1_SSI_Msk (0x1UL << SPI_CR1_SSI_Pos)
#define SPI_CR1_SSI SPI_CR1_SSI_Msk
#define SPI_CR1_SSM_Pos (9U)
#define SPI_CR1_SSM_Msk (0x1UL << SPI_CR1_SSM_Pos)
#define SPI_CR1_SSM SPI_CR1_SSM_Msk
#define SPI_CR1_RXONLY_Pos (10U)
/* In receive-only master mode the clock starts as soon as SPE is set and runs on until it is
   cleared, so stopping has to be timed to the last wanted frame. */
#define SPI_CR1_RXONLY_Msk (0x1UL << SPI_CR1_RXONLY_Pos)
#define SPI_CR1_RXONLY SPI_CR1_RXONLY_Msk
#define SPI_CR1_DFF_Pos (11U)
/* Selects 16-bit frames. Change it with SPE clear. One access to DR then moves a whole frame, so
   the byte order on the wire is high byte first unless LSBFIRST is set. */
#define SPI_CR1_DFF_Msk (0x1UL << SPI_CR1_DFF_Pos)
#define SPI_CR1_DFF SPI_CR1_DFF_Msk
#define SPI_CR1_CRCNEXT_Pos (12U)
#define SPI_CR1_CRCNEXT_Msk (0x1UL << SPI_CR1_CRCNEXT_Pos)
#define SPI_CR1_CRCNEXT SPI_CR1_CRCNEXT_Msk
#define SPI_CR1_CRCEN_Pos (13U)
#define SPI_CR1_CRCEN_Msk (0x1UL << SPI_CR1_CRCEN_Pos)
#define SPI_CR1_CRCEN SPI_CR1_CRCEN_Msk
#define SPI_CR1_BIDIOE_Pos (14U)
#define SPI_CR1_BIDIOE_Msk (0x1UL << SPI_CR1_BIDIOE_Pos)
#define SPI_CR1_BIDIOE SPI_CR1_BIDIOE_Msk
#define SPI_CR1_BIDIMODE_Pos (15U)
#define SPI_CR1_BIDIMODE_Msk (0x1UL << SPI_CR1_BIDIMODE_Pos)
#define SPI_CR1_BIDIMODE SPI_CR1_BIDIMODE_Msk

#define SPI_CR2_RXDMAEN_Pos (0U)
#define SPI_CR2_RXDMAEN_Msk (0x1UL << SPI_CR2_RXDMAEN_Pos)
#define SPI_CR2_RXDMAEN SPI_CR2_RXDMAEN_Msk
#define SPI_CR2_TXDMAEN_Pos (1U)
#define SPI_CR2_TXDMAEN_Msk (0x1UL << SPI_CR2_TXDMAEN_Pos)
#define SPI_CR2_TXDMAEN SPI_CR2_TXDMAEN_Msk
#define SPI_CR2_SSOE_Pos (2U)
/* Lets a master drive NSS low for as long as SPE is set. It does not pulse between frames, so
   devices that need an edge per transfer want an ordinary GPIO output as chip select. */
#define SPI_CR2_SSOE_Msk (0x1UL << SPI_CR2_SSOE_Pos)
#define SPI_CR2_SSOE SPI_CR2_SSOE_Msk
#define SPI_CR2_ERRIE_Pos (5U)
#define SPI_CR2_ERRIE_Msk (0x1UL << SPI_CR2_ERRIE_Pos)
#define SPI_CR2_ERRIE SPI_CR2_ERRIE_Msk
#define SPI_CR2_RXNEIE_Pos (6U)
#define SPI_CR2_RXNEIE_Msk (0x1UL << SPI_CR2_RXNEIE_Pos)
#define SPI_CR2_RXNEIE SPI_CR2_RXNEIE_Msk
#define SPI_CR2_TXEIE_Pos (7U)
#define SPI_CR2_TXEIE_Msk (0x1UL << SPI_CR2_TXEIE_Pos)
#define SPI_CR2_TXEIE SPI_CR2_TXEIE_Msk

#define SPI_SR_RXNE_Pos (0U)
/* Reading DR clears it. In a full duplex transfer it is also the sign that the frame is complete,
   as the last bit is received when the last bit is sent. */
#define SPI_SR_RXNE_Msk (0x1UL << SPI_SR_RXNE_Pos)
#define SPI_SR_RXNE SPI_SR_RXNE_Msk
#define SPI_SR_TXE_Pos (1U)
#define SPI_SR_TXE_Msk (0x1UL << SPI_SR_TXE_Pos)
#define SPI_SR_TXE SPI_SR_TXE_Msk
#define SPI_SR_CHSIDE_Pos (2U)
#define SPI_SR_CHSIDE_Msk (0x1UL << SPI_SR_CHSIDE_Pos)
#define SPI_SR_CHSIDE SPI_SR_CHSIDE_Msk
#define SPI_SR_UDR_Pos (3U)
#define SPI_SR_UDR_Msk (0x1UL << SPI_SR_UDR_Pos)
#define SPI_SR_UDR SPI_SR_UDR_Msk
#define SPI_SR_CRCERR_Pos (4U)
#define SPI_SR_CRCERR_Msk (0x1UL << SPI_SR_CRCERR_Pos)
#define SPI_SR_CRCERR SPI_SR_CRCERR_Msk
#define SPI_SR_MODF_Pos (5U)
#define SPI_SR_MODF_Msk (0x1UL << SPI_SR_MODF_Pos)
#define SPI_SR_MODF SPI_SR_MODF_Msk
#define SPI_SR_OVR_Pos (6U)
/* A frame arrived while the previous one was still unread, and the new one was dropped. It is
   cleared by reading DR and then SR. Drivers that only send must do this, or discard what they
   receive, before their next read. */
#define SPI_SR_OVR_Msk (0x1UL << SPI_SR_OVR_Pos)
#define SPI_SR_OVR SPI_SR_OVR_Msk
#define SPI_SR_BSY_Pos (7U) /* wait for it to drop before releasing NSS */
/* Wait for TXE first and then for this to clear. Right after a write to DR the frame may not have
   started yet, so a look at BSY alone can come too early and pass. */
#define SPI_SR_BSY_Msk (0x1UL << SPI_SR_BSY_Pos)
#define SPI_SR_BSY SPI_SR_BSY_Msk

#ifdef __cplusplus
}
#endif

/* ---- Layout guards -------------------------------------------------------- */

/* A member added or dropped by mistake would shift every register after it
 * and fail only on hardware; catch it at compile time instead. */
#if defined(__cplusplus)
#define TW_REG_AT(T, M, OFF) static_assert(offsetof(T, M) == (OFF), #T "." #M " offset")
/* The check on sizeof catches what the offsets cannot: a member added after the last one moves
   nothing, but makes the block larger. The # operator puts the type name into the message, so a
   failure reads for example "GPIO_TypeDef size". */
#define TW_SIZE_IS(T, SZ) static_assert(sizeof(T) == (SZ), #T " size")
#elif defined(__STDC_VERSION__) && (__STDC_VERSION__ >= 201112L)
/* C gained static assertions with C11, under this keyword. An older C mode defines neither macro,
   and the #ifdef below then skips all the checks instead of failing on them, so such a build has
   no guard against layout mistakes. */
#define TW_REG_AT(T, M, OFF) _Static_assert(offsetof(T, M) == (OFF), #T "." #M " offset")
#define TW_SIZE_IS(T, SZ) _Static_assert(sizeof(T) == (SZ), #T " size")
#endif

#ifdef TW_REG_AT
/* Each line compares the compiler's offset with the number written in the layout and produces no
   code. If CIR were dropped, APB2RSTR would move to 0x08 and its check would stop the build with
   "RCC_TypeDef.APB2RSTR offset". A new member needs its own line here. */
TW_REG_AT(RCC_TypeDef, CR, 0x00);
TW_REG_AT(RCC_TypeDef, CFGR, 0x04);
TW_REG_AT(RCC_TypeDef, CIR, 0x08);
TW_REG_AT(RCC_TypeDef, APB2RSTR, 0x0C);
TW_REG_AT(RCC_TypeDef, APB1RSTR, 0x10);
TW_REG_AT(RCC_TypeDef, AHBENR, 0x14);
TW_REG_AT(RCC_TypeDef, APB2ENR, 0x18);
TW_REG_AT(RCC_TypeDef, APB1ENR, 0x1C);
TW_REG_AT(RCC_TypeDef, BDCR, 0x20);
TW_REG_AT(RCC_TypeDef, CSR, 0x24);
/* Ten registers of 4 bytes are 40 bytes, or 0x28. The size is the last offset plus 4. */
TW_SIZE_IS(RCC_TypeDef, 0x28);

TW_REG_AT(GPIO_TypeDef, CRL, 0x00);
TW_REG_AT(GPIO_TypeDef, CRH, 0x04);
TW_REG_AT(GPIO_TypeDef, IDR, 0x08);
TW_REG_AT(GPIO_TypeDef, ODR, 0x0C);
TW_REG_AT(GPIO_TypeDef, BSRR, 0x10);
TW_REG_AT(GPIO_TypeDef, BRR, 0x14);
TW_REG_AT(GPIO_TypeDef, LCKR, 0x18);
TW_SIZE_IS(GPIO_TypeDef, 0x1C);

TW_REG_AT(AFIO_TypeDef, EVCR, 0x00);
TW_REG_AT(AFIO_TypeDef, MAPR, 0x04);
TW_REG_AT(AFIO_TypeDef, EXTICR, 0x08);
/* Checking single elements proves the spacing inside the array as well: 0x08 + 4 = 0x0C. With a
   16-bit element type this line would fail, although the start of the array would still be right. */
TW_REG_AT(AFIO_TypeDef, EXTICR[1], 0x0C);
TW_REG_AT(AFIO_TypeDef, EXTICR[2], 0x10);
TW_REG_AT(AFIO_TypeDef, EXTICR[3], 0x14);
/* Reserved words are checked like registers, so the filler cannot be removed or resized unnoticed. */
TW_REG_AT(AFIO_TypeDef, RESERVED0, 0x18);
TW_REG_AT(AFIO_TypeDef, MAPR2, 0x1C);
TW_SIZE_IS(AFIO_TypeDef, 0x20);

TW_REG_AT(USART_TypeDef, SR, 0x00);
TW_REG_AT(USART_TypeDef, DR, 0x04);
TW_REG_AT(USART_TypeDef, BRR, 0x08);
TW_REG_AT(USART_TypeDef, CR1, 0x0C);
TW_REG_AT(USART_TypeDef, CR2, 0x10);
TW_REG_AT(USART_TypeDef, CR3, 0x14);
TW_REG_AT(USART_TypeDef, GTPR, 0x18);
TW_SIZE_IS(USART_TypeDef, 0x1C);

TW_REG_AT(I2C_TypeDef, CR1, 0x00);
TW_REG_AT(I2C_TypeDef, CR2, 0x04);
TW_REG_AT(I2C_TypeDef, OAR1, 0x08);
TW_REG_AT(I2C_TypeDef, OAR2, 0x0C);
TW_REG_AT(I2C_TypeDef, DR, 0x10);
TW_REG_AT(I2C_TypeDef, SR1, 0x14);
TW_REG_AT(I2C_TypeDef, SR2, 0x18);
TW_REG_AT(I2C_TypeDef, CCR, 0x1C);
TW_REG_AT(I2C_TypeDef, TRISE, 0x20);
TW_SIZE_IS(I2C_TypeDef, 0x24);

TW_REG_AT(FLASH_TypeDef, ACR, 0x00);
TW_REG_AT(FLASH_TypeDef, KEYR, 0x04);
TW_REG_AT(FLASH_TypeDef, OPTKEYR, 0x08);
TW_REG_AT(FLASH_TypeDef, SR, 0x0C);
TW_REG_AT(FLASH_TypeDef, CR, 0x10);
TW_REG_AT(FLASH_TypeDef, AR, 0x14);
TW_REG_AT(FLASH_TypeDef, RESERVED0, 0x18);
TW_REG_AT(FLASH_TypeDef, OBR, 0x1C);
TW_REG_AT(FLASH_TypeDef, WRPR, 0x20);
TW_SIZE_IS(FLASH_TypeDef, 0x24);

TW_REG_AT(TIM_TypeDef, CR1, 0x00);
TW_REG_AT(TIM_TypeDef, CR2, 0x04);
TW_REG_AT(TIM_TypeDef, SMCR, 0x08);
TW_REG_AT(TIM_TypeDef, DIER, 0x0C);
TW_REG_AT(TIM_TypeDef, SR, 0x10);
TW_REG_AT(TIM_TypeDef, EGR, 0x14);
TW_REG_AT(TIM_TypeDef, CCMR1, 0x18);
TW_REG_AT(TIM_TypeDef, CCMR2, 0x1C);
TW_REG_AT(TIM_TypeDef, CCER, 0x20);
TW_REG_AT(TIM_TypeDef, CNT, 0x24);
TW_REG_AT(TIM_TypeDef, PSC, 0x28);
TW_REG_AT(TIM_TypeDef, ARR, 0x2C);
/* RCR is checked, and must stay in the structure, even for timers where it has no effect. Without
   it CCR1 to CCR4 would each move down by 4, and a PWM duty written to CCR1 would go to the wrong
   address. */
TW_REG_AT(TIM_TypeDef, RCR, 0x30);
TW_REG_AT(TIM_TypeDef, CCR1, 0x34);
TW_REG_AT(TIM_TypeDef, CCR2, 0x38);
TW_REG_AT(TIM_TypeDef, CCR3, 0x3C);
TW_REG_AT(TIM_TypeDef, CCR4, 0x40);
TW_REG_AT(TIM_TypeDef, BDTR, 0x44);
TW_REG_AT(TIM_TypeDef, DCR, 0x48);
TW_REG_AT(TIM_TypeDef, DMAR, 0x4C);

TW_REG_AT(SPI_TypeDef, CR1, 0x00);
TW_REG_AT(SPI_TypeDef, CR2, 0x04);
TW_REG_AT(SPI_TypeDef, SR, 0x08);
TW_REG_AT(SPI_TypeDef, DR, 0x0C);
TW_REG_AT(SPI_TypeDef, CRCPR, 0x10);
TW_REG_AT(SPI_TypeDef, RXCRCR, 0x14);
TW_REG_AT(SPI_TypeDef, TXCRCR, 0x18);
TW_REG_AT(SPI_TypeDef, I2SCFGR, 0x1C);
TW_REG_AT(SPI_TypeDef, I2SPR, 0x20);
#undef TW_REG_AT
#undef TW_SIZE_IS
#endif

#endif /* TICKWELL_STM32F103XB_H */
