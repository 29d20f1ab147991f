// The board's lines as waveforms: the bus master's SCL and SDA and the
// console USART's TX fed to a VCD writer for as long as this object lives.
#pragma once

#include <string>

#include "board/board.h"
#include "trace/vcd_writer.h"

namespace tw {

class BoardWaveforms {
public:
    static constexpr const char* kScl = "scl";
    static constexpr const char* kSda = "sda";

    BoardWaveforms(Board& board, VcdWriter& writer);
    ~BoardWaveforms();
    BoardWaveforms(const BoardWaveforms&) = delete;
    BoardWaveforms& operator=(const BoardWaveforms&) = delete;

    // The console's TX signal, named after its USART: "usart2_tx".
    static std::string tx_signal(const Board& board);

private:
    Board& board_;
    int lines_listener_ = 0;
    int tx_listener_ = 0;
};

}  // namespace tw
