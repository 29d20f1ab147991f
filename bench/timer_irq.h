// The TIM2-interrupt image: board time per wall second with every
// speed-up on and with each turned off.
#pragma once

#include <string>

namespace tw::bench {

void print_timer_irq(const std::string& image);

}  // namespace tw::bench
