/*
 * Reads the text of a driven pin by cutting it at the first '=' and then at the first '@' after
 * it, and hands each piece to its own parser. Whatever does not fit ends in a PinSyntaxError that
 * quotes the offending piece.
 */
#include "board/pin_drive.h"

#include "time/number_text.h"

namespace tw {

Pin parse_pin_name(std::string_view text) {
    const std::string quoted = "'" + std::string(text) + "'";
    // A leading zero is refused, so each pin has one spelling: PA5 passes, PA05 does not.
    const bool shape = text.size() >= 3 && text.size() <= 4 && text[0] == 'P' && text[1] >= 'A' && text[1] <= 'G' &&
                       !(text.size() == 4 && text[2] == '0');
    // 16 stands for a bad shape or an unreadable number, so these share the range error with PA16.
    const std::uint64_t number = shape ? parse_whole(text.substr(2)).value_or(16) : 16;
    if (number > 15) throw PinSyntaxError("a pin is P, a port A-G and a number 0-15 (PA0, PC13), not " + quoted);
    return {text[1], static_cast<unsigned>(number)};
}

PinLevel parse_pin_level(std::string_view text) {
    if (text == "0") return PinLevel::Low;
    if (text == "1") return PinLevel::High;
    if (text == "z") return PinLevel::Released;
    throw PinSyntaxError("a pin's level is 0, 1 or z (let go), not '" + std::string(text) + "'");
}

PinDrive parse_pin_drive(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        throw PinSyntaxError("a driven pin is PIN=LEVEL[@TIME] (PA0=1, PA0=0@1.5s), not '" + std::string(text) + "'");
    PinDrive drive;
    drive.pin = parse_pin_name(text.substr(0, equals));
    const std::string_view rest = text.substr(equals + 1);
    const auto at = rest.find('@');
    // Without an '@', `at` is npos and substr takes the whole rest.
    drive.level = parse_pin_level(rest.substr(0, at));
    if (at != std::string_view::npos) {
        const std::string_view when = rest.substr(at + 1);
        const ParsedTime time = parse_time(when, BareNumber::Refused);
        if (time.problem == ParsedTime::Problem::Syntax)
            throw PinSyntaxError("the time after @ is board time with its unit (1.5s, 250ms, 40us), not '" +
                                 std::string(when) + "'");
        // The time was readable but not usable, so the message names that problem instead of the
        // expected form.
        if (!time.ok())
            throw PinSyntaxError("the time '" + std::string(when) + "' " +
                                 std::string(time_problem_text(time.problem)));
        drive.at = time.cycles();
    }
    return drive;
}

std::string pin_name(Pin pin) {
    return std::string("P") + pin.port + std::to_string(pin.number);
}

}  // namespace tw
