// The SysTick images: a 1 kHz tick waited on spinning and in WFI, board time
// per wall second with every speed-up on and with each turned off.
#pragma once

#include <string>

namespace tw::bench {

void print_tick_irq(const std::string& spinning, const std::string& sleeping);

}  // namespace tw::bench
