// The board's lines as waveforms: the bus master's SCL and SDA, the console
// USART's TX and RX, the channels of the timers asked for and the pins asked
// for (each as its input sees it: the level from outside, or its own
// output), fed to a VCD writer for as long as this object lives.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "trace/vcd_writer.h"

namespace tw {

class BoardWaveforms {
public:
    static constexpr const char* kScl = "scl";
    static constexpr const char* kSda = "sda";

    // `timers` by the chip's names ("TIM2"); throws SimError for a name
    // that is not a timer of the board, std::invalid_argument for a pin the
    // chip lacks or one on the bus lines (its level is scl or sda).
    BoardWaveforms(Board& board, VcdWriter& writer, const std::vector<std::string>& timers = {},
                   std::span<const Pin> pins = {});
    ~BoardWaveforms();
    BoardWaveforms(const BoardWaveforms&) = delete;
    BoardWaveforms& operator=(const BoardWaveforms&) = delete;

    // The console's TX signal, named after its USART: "usart2_tx".
    static std::string tx_signal(const Board& board);
    // A timer channel's line, "tim2_ch1" (channel 0): the level the timer
    // drives onto the channel's pin, 0 while it drives none.
    static std::string channel_signal(std::string_view timer, unsigned channel);
    // A pin's signal: "pa0".
    static std::string pin_signal(Pin pin);
    // Its RX, driven by the host: "usart2_rx".
    static std::string rx_signal(const Board& board);

private:
    void add_pins(VcdWriter& writer, const std::vector<std::pair<Pin, Gpio*>>& pins);

    Board& board_;
    int lines_listener_ = 0;
    int tx_listener_ = 0;
    std::vector<std::pair<Timer*, int>> timer_listeners_;
    std::vector<std::pair<Gpio*, int>> pin_listeners_;
    int rx_listener_ = 0;
};

}  // namespace tw
