#include "board/waveforms.h"

namespace tw {

BoardWaveforms::BoardWaveforms(Board& board, VcdWriter& writer) : board_(board) {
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
}

BoardWaveforms::~BoardWaveforms() {
    board_.i2c_bus().lines().remove_listener(lines_listener_);
    board_.console_usart().tx_line().disconnect(tx_listener_);
}

std::string BoardWaveforms::tx_signal(const Board& board) {
    std::string name(board.description().console);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name + "_tx";
}

}  // namespace tw
