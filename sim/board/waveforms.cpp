/*
 * Turns level changes on a board's lines into signal changes in a VCD writer. The constructor adds
 * each signal with its starting level and connects a listener that forwards later changes with
 * their times. For all but the timers it also adds a source that tells up to what time the changes
 * are known. Listeners and sources hold references, so the writer must outlive this object, and
 * the board must outlive both this object and the writer's use of the sources.
 */
#include "board/waveforms.h"

#include <algorithm>
#include <stdexcept>

namespace tw {

namespace {
// Changes ASCII capitals only, whatever the locale: "USART2" gives "usart2".
std::string lower(std::string_view text) {
    std::string name(text);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// The pins' ports, each pin once; throws before anything is connected.
std::vector<std::pair<Pin, Gpio*>> checked_pins(Board& board, std::span<const Pin> pins) {
    std::vector<std::pair<Pin, Gpio*>> out;
    for (const Pin pin : pins) {
        // A pin asked for twice is skipped without an error, so it gets one signal and one
        // listener.
        if (std::any_of(out.begin(), out.end(),
                        [pin](const auto& p) { return p.first.port == pin.port && p.first.number == pin.number; }))
            continue;
        Gpio* gpio = nullptr;
        try {
            gpio = &board.pin_port(pin);
        } catch (const SimError& e) {
            // Callers are promised std::invalid_argument for a bad pin, so the board's own error
            // type is translated here.
            throw std::invalid_argument(e.what());
        }
        if (gpio->on_line(pin.number))
            throw std::invalid_argument(pin_name(pin) + " is on the I2C bus: the waveform has its level as " +
                                        BoardWaveforms::kScl + " or " + BoardWaveforms::kSda);
        out.emplace_back(pin, gpio);
    }
    return out;
}
}  // namespace

BoardWaveforms::BoardWaveforms(Board& board, VcdWriter& writer, const std::vector<std::string>& timers,
                               std::span<const Pin> pins)
    : board_(board) {
    // Comes first so that a bad pin throws before the writer has a signal or the board a listener.
    const auto ports = checked_pins(board, pins);
    I2cLines& lines = board.i2c_bus().lines();
    const VcdWriter::Signal scl = writer.add_signal(kScl, lines.high(I2cLine::Scl));
    const VcdWriter::Signal sda = writer.add_signal(kSda, lines.high(I2cLine::Sda));
    // TX idles high: the pin's pull-up, or the transmitter's idle level.
    const VcdWriter::Signal tx = writer.add_signal(tx_signal(board), true);
    lines_listener_ = lines.add_listener([&writer, scl, sda](I2cLine line, bool high, Cycles when) {
        writer.change(line == I2cLine::Scl ? scl : sda, high, when);
    });
    writer.add_source([&lines] { return lines.told_until(); });
    Usart& usart = board.console_usart();
    tx_listener_ = usart.tx_line().connect([&writer, tx](bool high, Cycles when) { writer.change(tx, high, when); });
    writer.add_source([&usart] { return usart.tx_line_settled(); });
    // A timer tells each change at its instant: nothing to settle.
    for (const std::string& name : timers) {
        // The cast gives null for a block that is not a timer as well as for a null block, so one
        // test covers both.
        auto* timer = dynamic_cast<Timer*>(board.block(name));
        if (!timer) throw SimError("the board's chip has no timer " + name);
        std::array<VcdWriter::Signal, Timer::kChannels> channels{};
        for (unsigned n = 0; n < Timer::kChannels; ++n) channels[n] = writer.add_signal(channel_signal(name, n), false);
        // The lambda copies `channels`, since the local array ends with this loop pass while the
        // listener stays connected.
        timer_listeners_.emplace_back(timer, timer->output_changed().connect(
                                                 [&writer, channels](unsigned n, bool driving, bool high, Cycles when) {
                                                     // A channel that drives nothing is written as 0 even
                                                     // if `high` is true.
                                                     writer.change(channels[n], driving && high, when);
                                                 }));
    }
    add_pins(writer, ports);
    // The console's RX, last (the others keep their places in the dump):
    // the host's line idles high.
    const VcdWriter::Signal rx = writer.add_signal(rx_signal(board), true);
    rx_listener_ = usart.rx_line().connect([&writer, rx](bool high, Cycles when) { writer.change(rx, high, when); });
    writer.add_source([&usart] { return usart.rx_line_settled(); });
}

void BoardWaveforms::add_pins(VcdWriter& writer, const std::vector<std::pair<Pin, Gpio*>>& pins) {
    Scheduler& time = board_.time();
    for (const auto& [pin, gpio] : pins) {
        const VcdWriter::Signal signal = writer.add_signal(pin_signal(pin), gpio->input_level(pin.number));
        const unsigned number = pin.number;
        // Plain copies of the pair's members, which the listener can keep by value after the loop
        // has moved on.
        Gpio* port = gpio;
        pin_listeners_.emplace_back(
            gpio, gpio->input_changed().connect([&writer, &time, port, signal, number](std::uint16_t changed) {
                // `changed` has one bit per pin of the port: 0x0021 reports pins 0 and 5, and the
                // listener for pin 3 ignores it.
                if ((changed >> number) & 1u) writer.change(signal, port->input_level(number), time.now());
            }));
    }
    // A pin's level is told as it changes: everything up to now is settled.
    if (!pins.empty()) writer.add_source([&time] { return time.now(); });
}

// Each handle must go back to the very signal that issued it, which is why the timer and pin
// handles are stored beside their owners.
BoardWaveforms::~BoardWaveforms() {
    board_.i2c_bus().lines().remove_listener(lines_listener_);
    board_.console_usart().tx_line().disconnect(tx_listener_);
    board_.console_usart().rx_line().disconnect(rx_listener_);
    for (const auto& [timer, listener] : timer_listeners_) timer->output_changed().disconnect(listener);
    for (const auto& [gpio, handle] : pin_listeners_) gpio->input_changed().disconnect(handle);
}

std::string BoardWaveforms::pin_signal(Pin pin) {
    // Expects a capital port letter: port 'B', number 12 gives "pb12".
    return "p" + std::string(1, static_cast<char>(pin.port - 'A' + 'a')) + std::to_string(pin.number);
}

std::string BoardWaveforms::tx_signal(const Board& board) {
    return lower(board.description().console) + "_tx";
}

std::string BoardWaveforms::channel_signal(std::string_view timer, unsigned channel) {
    // Channels count from 0 in the code but from 1 in the name: "TIM3" with channel 3 gives
    // "tim3_ch4".
    return lower(timer) + "_ch" + std::to_string(channel + 1);
}

std::string BoardWaveforms::rx_signal(const Board& board) {
    return lower(board.description().console) + "_rx";
}

}  // namespace tw
