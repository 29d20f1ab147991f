/*
 * Maps exact, lower-case kind names to newly made I2C devices; a new kind must be added to both
 * functions to be listed.
 */
#include "bus/devices.h"

#include "bus/ds1307.h"
#include "bus/eeprom_24c32.h"

namespace tw {

std::shared_ptr<I2cDevice> make_i2c_device(std::string_view kind, const Scheduler& time) {
    if (kind == "ds1307") return std::make_shared<Ds1307>(time, Ds1307::Config{});
    if (kind == "24c32") return std::make_shared<Eeprom24c32>(time);
    return nullptr;
}

std::vector<std::string> i2c_device_kinds() {
    return {"ds1307", "24c32"};
}

}  // namespace tw
