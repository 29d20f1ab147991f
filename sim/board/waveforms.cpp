#include "board/waveforms.h"

namespace tw {

namespace {
std::string lower(std::string_view text) {
    std::string name(text);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}
}  // namespace

BoardWaveforms::BoardWaveforms(Board& board, VcdWriter& writer, const std::vector<std::string>& timers)
    : board_(board) {
    I2cLines& lines = board.i2c_bus().lines();
    const VcdWriter::Signal scl = writer.add_signal(kScl, lines.high(I2cLine::Scl));
    const VcdWriter::Signal sda = writer.add_signal(kSda, lines.high(I2cLine::Sda));
    // TX idles high: the pin's pull-up, or the transmitter's idle level.
    const VcdWriter::Signal tx = writer.add_signal(tx_signal(board), true);
    lines_listener_ = lines.add_listener([&writer, scl, sda](I2cLine line, bool high, Cycles when) {
        writer.change(line == I2cLine::Scl ? scl : sda, high, when);
    });
    writer.add_source([&lines] { return lines.catch_up(); });
    Usart& usart = board.console_usart();
    tx_listener_ = usart.tx_line().connect([&writer, tx](bool high, Cycles when) { writer.change(tx, high, when); });
    writer.add_source([&usart] { return usart.tx_line_settled(); });
    // A timer tells each change at its instant: nothing to settle.
    for (const std::string& name : timers) {
        auto* timer = dynamic_cast<Timer*>(board.block(name));
        if (!timer) throw SimError("the board's chip has no timer " + name);
        std::array<VcdWriter::Signal, Timer::kChannels> channels{};
        for (unsigned n = 0; n < Timer::kChannels; ++n) channels[n] = writer.add_signal(channel_signal(name, n), false);
        timer_listeners_.emplace_back(timer, timer->output_changed().connect(
                                                 [&writer, channels](unsigned n, bool driving, bool high, Cycles when) {
                                                     writer.change(channels[n], driving && high, when);
                                                 }));
    }
}

BoardWaveforms::~BoardWaveforms() {
    board_.i2c_bus().lines().remove_listener(lines_listener_);
    board_.console_usart().tx_line().disconnect(tx_listener_);
    for (const auto& [timer, listener] : timer_listeners_) timer->output_changed().disconnect(listener);
}

std::string BoardWaveforms::tx_signal(const Board& board) {
    return lower(board.description().console) + "_tx";
}

std::string BoardWaveforms::channel_signal(std::string_view timer, unsigned channel) {
    return lower(timer) + "_ch" + std::to_string(channel + 1);
}

}  // namespace tw
