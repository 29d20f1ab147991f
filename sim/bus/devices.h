// The I2C devices a board can carry, by kind name (for the command line).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus/i2c_device.h"
#include "time/scheduler.h"

namespace tw {

// "ds1307": a clock chip running from 00:00:00; "24c32": an erased EEPROM.
// Returns nullptr for a kind it does not know.
std::shared_ptr<I2cDevice> make_i2c_device(std::string_view kind, const Scheduler& time);

std::vector<std::string> i2c_device_kinds();

}  // namespace tw
