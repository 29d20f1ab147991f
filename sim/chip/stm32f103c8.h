// The STM32F103C8 (medium density, 64 KiB flash, 20 KiB RAM) and the
// tickwell board, as data. Addresses and bits are the reference manual's
// memory map, RCC register and alternate-function tables.
#pragma once

#include "chip/description.h"

namespace tw {

// clang-format off
inline constexpr BlockDescription kStm32f103c8Blocks[] = {
    // name    model         base        size   bus                 enable  reset  pins (AFIO MAPR remap field: default, remapped)
    {"RCC",    Model::Rcc,   0x40021000, 0x400, PeripheralBus::Ahb,  kNoBit, kNoBit},
    {"AFIO",   Model::Afio,  0x40010000, 0x400, PeripheralBus::Apb2, 0,      0},
    {"GPIOA",  Model::Gpio,  0x40010800, 0x400, PeripheralBus::Apb2, 2,      2,      {}, 'A'},
    {"GPIOB",  Model::Gpio,  0x40010C00, 0x400, PeripheralBus::Apb2, 3,      3,      {}, 'B'},
    {"GPIOC",  Model::Gpio,  0x40011000, 0x400, PeripheralBus::Apb2, 4,      4,      {}, 'C'},
    {"USART1", Model::Usart, 0x40013800, 0x400, PeripheralBus::Apb2, 14,     14,     {1u << 2, {{{'A', 9}, {'A', 10}}},  {{{'B', 6}, {'B', 7}}}}},
    {"USART2", Model::Usart, 0x40004400, 0x400, PeripheralBus::Apb1, 17,     17,     {1u << 3, {{{'A', 2}, {'A', 3}}},   {{{'D', 5}, {'D', 6}}}}},
    {"USART3", Model::Usart, 0x40004800, 0x400, PeripheralBus::Apb1, 18,     18,     {3u << 4, {{{'B', 10}, {'B', 11}}}, {{{'D', 8}, {'D', 9}}}}},
    {"I2C1",   Model::I2c,   0x40005400, 0x400, PeripheralBus::Apb1, 21,     21,     {1u << 1, {{{'B', 6}, {'B', 7}}},   {{{'B', 8}, {'B', 9}}}}},
    {"I2C2",   Model::I2c,   0x40005800, 0x400, PeripheralBus::Apb1, 22,     22,     {0,       {{{'B', 10}, {'B', 11}}}, {}}},
    // The general-purpose timers; TIM1, the advanced-control timer, is not modelled yet.
    // Their channels' pins by AFIO remap (TIM2: none, partial 1, partial 2,
    // full; TIM3: none, unused, partial, full; TIM4: none, full).
    {"TIM2",   Model::Timer, 0x40000000, 0x400, PeripheralBus::Apb1, 0,      0,      {}, 0,
     {3u << 8,  {{{{{'A', 0}, {'A', 1}, {'A', 2}, {'A', 3}}},     {{{'A', 15}, {'B', 3}, {'A', 2}, {'A', 3}}},
                  {{{'A', 0}, {'A', 1}, {'B', 10}, {'B', 11}}},   {{{'A', 15}, {'B', 3}, {'B', 10}, {'B', 11}}}}}}},
    {"TIM3",   Model::Timer, 0x40000400, 0x400, PeripheralBus::Apb1, 1,      1,      {}, 0,
     {3u << 10, {{{{{'A', 6}, {'A', 7}, {'B', 0}, {'B', 1}}},     {},
                  {{{'B', 4}, {'B', 5}, {'B', 0}, {'B', 1}}},     {{{'C', 6}, {'C', 7}, {'C', 8}, {'C', 9}}}}}}},
    {"TIM4",   Model::Timer, 0x40000800, 0x400, PeripheralBus::Apb1, 2,      2,      {}, 0,
     {1u << 12, {{{{{'B', 6}, {'B', 7}, {'B', 8}, {'B', 9}}},     {{{'D', 12}, {'D', 13}, {'D', 14}, {'D', 15}}}}}}},
    {"IWDG",   Model::Iwdg,  0x40003000, 0x400, PeripheralBus::Apb1, kNoBit, kNoBit},
    {"WWDG",   Model::Wwdg,  0x40002C00, 0x400, PeripheralBus::Apb1, 11,     11},
    {"PWR",    Model::Pwr,   0x40007000, 0x400, PeripheralBus::Apb1, 28,     28},
    // BKPRST resets the backup interface, not the domain's contents (RCC_BDCR.BDRST does).
    {"BKP",    Model::Bkp,   0x40006C00, 0x400, PeripheralBus::Apb1, 27,     27},
    // The RTC's interface has no clock enable of its own; its core is in the backup domain.
    {"RTC",    Model::BackupRtc, 0x40002800, 0x400, PeripheralBus::Apb1, kNoBit, kNoBit},
    // FLITFEN gates the interface's clock in Sleep mode only: always clocked here.
    {"FLASH",  Model::FlashInterface, 0x40022000, 0x400, PeripheralBus::Ahb, kNoBit, kNoBit},
    {"EXTI",   Model::Exti,  0x40010400, 0x400, PeripheralBus::Apb2, kNoBit, kNoBit},
};

// The interrupt lines of the medium-density chips (the reference manual's
// vector table). A block's line numbers: I2C event 0 and error 1; the
// general-purpose and advanced timers in the table's order; EXTI lines
// 0-4 as 0-4, 9:5 as 5, 15:10 as 6, and the lines it brings from PVD (16),
// the RTC alarm (17) and USB wake-up (18) as 16-18.
inline constexpr InterruptDescription kStm32f103c8Interrupts[] = {
    {0,  "WWDG",          "WWDG"},      {1,  "PVD",           "EXTI", 16},  {2,  "TAMPER",        "BKP"},
    {3,  "RTC",           "RTC"},       {4,  "FLASH",         "FLASH"},     {5,  "RCC",           "RCC"},
    {6,  "EXTI0",         "EXTI", 0},   {7,  "EXTI1",         "EXTI", 1},   {8,  "EXTI2",         "EXTI", 2},
    {9,  "EXTI3",         "EXTI", 3},   {10, "EXTI4",         "EXTI", 4},   {11, "DMA1_Channel1", "DMA1", 0},
    {12, "DMA1_Channel2", "DMA1", 1},   {13, "DMA1_Channel3", "DMA1", 2},   {14, "DMA1_Channel4", "DMA1", 3},
    {15, "DMA1_Channel5", "DMA1", 4},   {16, "DMA1_Channel6", "DMA1", 5},   {17, "DMA1_Channel7", "DMA1", 6},
    {18, "ADC1_2",        "ADC1"},      {19, "USB_HP_CAN_TX", "USB", 0},    {20, "USB_LP_CAN_RX0", "USB", 1},
    {21, "CAN_RX1",       "CAN", 2},    {22, "CAN_SCE",       "CAN", 3},    {23, "EXTI9_5",       "EXTI", 5},
    {24, "TIM1_BRK",      "TIM1", 0},   {25, "TIM1_UP",       "TIM1", 1},   {26, "TIM1_TRG_COM",  "TIM1", 2},
    {27, "TIM1_CC",       "TIM1", 3},   {28, "TIM2",          "TIM2"},      {29, "TIM3",          "TIM3"},
    {30, "TIM4",          "TIM4"},      {31, "I2C1_EV",       "I2C1", 0},   {32, "I2C1_ER",       "I2C1", 1},
    {33, "I2C2_EV",       "I2C2", 0},   {34, "I2C2_ER",       "I2C2", 1},   {35, "SPI1",          "SPI1"},
    {36, "SPI2",          "SPI2"},      {37, "USART1",        "USART1"},    {38, "USART2",        "USART2"},
    {39, "USART3",        "USART3"},    {40, "EXTI15_10",     "EXTI", 6},   {41, "RTCAlarm",      "EXTI", 17},
    {42, "USBWakeup",     "EXTI", 18},
};

// The medium-density chips' blocks that have no model (the reference
// manual's memory map).
inline constexpr AbsentBlock kStm32f103c8Absent[] = {
    {"SPI2",   {0x40003800, 0x400}}, {"USB",    {0x40005C00, 0x400}}, {"USB/CAN SRAM", {0x40006000, 0x400}},
    {"bxCAN",  {0x40006400, 0x400}}, {"ADC1",   {0x40012400, 0x400}}, {"ADC2",         {0x40012800, 0x400}},
    {"TIM1",   {0x40012C00, 0x400}}, {"SPI1",   {0x40013000, 0x400}}, {"DMA1",         {0x40020000, 0x400}},
    {"CRC",    {0x40023000, 0x400}},
};
// clang-format on

inline constexpr ChipDescription kStm32f103c8{
    .name = "STM32F103C8",
    .flash = {0x08000000, 64 * 1024},
    .flash_page = 1024,
    .ram = {0x20000000, 20 * 1024},
    .peripherals = {0x40000000, 0x00024000},   // APB1, APB2 and AHB up to the flash interface
    .apb = {0x40000000, 0x00018000},           // APB1 from 0x40000000, APB2 from 0x40010000
    .system_control = {0xE0000000, 0x100000},  // the private peripheral bus: DWT, the SCS
    .clock_hz = 8'000'000,
    .blocks = kStm32f103c8Blocks,
    .interrupts = kStm32f103c8Interrupts,
    .absent = kStm32f103c8Absent,
};

// The tickwell board: the console on USART2's TX (PA2), the clock chip at
// 0x68 on I2C1 (PB6/PB7), an 8 MHz crystal on the HSE pins and a 32.768 kHz
// one on the LSE pins. Their start-up times are the board's choice within
// what the datasheet gives: 2 ms for the 8 MHz crystal (its typical
// t_SU(HSE)), 1 s for the watch crystal (such crystals take up to a few
// seconds).
inline constexpr BoardDescription kTickwellBoard{
    .name = "tickwell",
    .chip = &kStm32f103c8,
    .console = "USART2",
    .bus_master = "I2C1",
    .clock_chip = {"ds1307", 0x68},
    .hse = {8'000'000, 2'000},
    .lse = {32'768, 1'000'000},
};

}  // namespace tw
