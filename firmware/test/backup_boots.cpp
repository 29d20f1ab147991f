// Linked into a test image only: counts its starts in the backup data
// register DR1 (the backup domain opened as the reference manual says:
// PWREN and BKPEN, then PWR_CR.DBP) and prints the count; starts the RTC on
// the LSE at 1 Hz unless it already runs (RTCEN), by the manual's
// configuration procedure; then prints the RTC's counter at each second flag.
#include <stdint.h>

#include "console_text.h"
#include "stm32f1xx.h"
#include "uart.h"

namespace {

struct Rtc {
    volatile uint32_t CRH, CRL, PRLH, PRLL, DIVH, DIVL, CNTH, CNTL, ALRH, ALRL;
};
Rtc* const rtc = reinterpret_cast<Rtc*>(0x40002800);
volatile uint32_t& pwr_cr = *reinterpret_cast<volatile uint32_t*>(0x40007000);
volatile uint32_t& bkp_dr1 = *reinterpret_cast<volatile uint32_t*>(0x40006C04);
volatile uint32_t& rcc_bdcr = *reinterpret_cast<volatile uint32_t*>(0x40021020);
constexpr uint32_t kDbp = 1u << 8;
constexpr uint32_t kLseOn = 1u << 0, kLseRdy = 1u << 1, kRtcSelLse = 1u << 8, kRtcEn = 1u << 15;
constexpr uint32_t kSecf = 1u << 0, kRsf = 1u << 3, kCnf = 1u << 4, kRtoff = 1u << 5;

using test_console::write_text;

using test_console::write_line;

void wait_rtoff() {
    while ((rtc->CRL & kRtoff) == 0) {
    }
}

void start_rtc() {
    rcc_bdcr |= kLseOn;
    while ((rcc_bdcr & kLseRdy) == 0) {
    }
    rcc_bdcr |= kRtcSelLse | kRtcEn;
    wait_rtoff();
    rtc->CRL |= kCnf;
    rtc->PRLH = 0;
    rtc->PRLL = 0x7FFF;
    rtc->CNTH = 0;
    rtc->CNTL = 0;
    rtc->CRL &= ~kCnf;
    wait_rtoff();
}

uint32_t rtc_count() {
    return rtc->CNTH << 16 | rtc->CNTL;
}

}  // namespace

extern "C" int main(void) {
    uart2_init();
    RCC->APB1ENR |= RCC_APB1ENR_PWREN | RCC_APB1ENR_BKPEN;
    pwr_cr |= kDbp;
    const uint32_t boots = (bkp_dr1 + 1) & 0xFFFF;
    bkp_dr1 = boots;
    write_line("boots ", boots);
    if ((rcc_bdcr & kRtcEn) == 0) start_rtc();
    // After a reset the RTC's registers are read only once synchronised.
    rtc->CRL &= ~kRsf;
    while ((rtc->CRL & kRsf) == 0) {
    }
    write_line("rtc ", rtc_count());
    for (;;) {
        while ((rtc->CRL & kSecf) == 0) {
        }
        rtc->CRL &= ~kSecf;
        write_line("rtc ", rtc_count());
    }
}
