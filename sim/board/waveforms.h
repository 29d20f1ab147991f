// The board's lines as waveforms: I2C1's SCL and SDA and USART2's TX fed to
// a VCD writer for as long as this object lives.
#pragma once

#include "board/board.h"
#include "trace/vcd_writer.h"

namespace tw {

class BoardWaveforms {
public:
    static constexpr const char* kScl = "scl";
    static constexpr const char* kSda = "sda";
    static constexpr const char* kUsart2Tx = "usart2_tx";

    BoardWaveforms(Board& board, VcdWriter& writer);
    ~BoardWaveforms();
    BoardWaveforms(const BoardWaveforms&) = delete;
    BoardWaveforms& operator=(const BoardWaveforms&) = delete;

private:
    Board& board_;
    int lines_listener_ = 0;
};

}  // namespace tw
