// Pins driven from outside the chip (a button, a signal generator, another
// board), in board time: the text of --pin, of a scenario's set-pin and of
// the Python module's set_pin.
//
//   DRIVE := PIN "=" LEVEL [ "@" TIME ]
//   PIN   := "P" PORT NUMBER      a port letter A-G and a pin 0-15: PA0, PC13
//   LEVEL := "0" | "1" | "z"      low, high, or let go (the pin floats, or
//                                 follows its own pull-up or pull-down)
//   TIME  := a time with its unit, counted from power-up (time/number_text.h);
//            left out: from power-up
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "chip/description.h"
#include "time/scheduler.h"

namespace tw {

enum class PinLevel { Low, High, Released };

struct PinDrive {
    Pin pin;
    PinLevel level = PinLevel::Released;
    Cycles at = 0;
};

// What is wrong with a pin's text, as one sentence.
class PinSyntaxError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "PA0" as a pin; throws PinSyntaxError for any other text.
Pin parse_pin_name(std::string_view text);
// "PA0=0@1.5s"; throws PinSyntaxError.
PinDrive parse_pin_drive(std::string_view text);
// "0", "1" or "z"; throws PinSyntaxError.
PinLevel parse_pin_level(std::string_view text);

// "PA0".
std::string pin_name(Pin pin);

}  // namespace tw
