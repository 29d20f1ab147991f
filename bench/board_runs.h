// The emulated board (every model, the block hook, the fast paths) running
// an image for a stretch of board time.
#pragma once

#include <string>

#include "board/board.h"
#include "figures.h"

namespace tw::bench {

// A speed-up the board has, and how to turn it off. A speed-up still to
// come has no option yet: its row reads "n/a" until `turn_off` is set.
// `bare_too`: the bare engine has it as well, so the board without it is
// compared with the bare engine without it.
struct SpeedUp {
    const char* name;
    void (*turn_off)(BoardConfig&);
    bool bare_too;
};

inline constexpr SpeedUp kSpeedUps[] = {
    {"fast stores", [](BoardConfig& c) { c.fast_stores = false; }, true},
    {"fast-forward", [](BoardConfig& c) { c.fast_forward = false; }, false},
    {"direct hooks", [](BoardConfig& c) { c.direct_hooks = false; }, false},
};

// Runs `image` for `board_seconds` on a fresh board, with `off` turned off
// (null: every speed-up on), after `warm_up_seconds` of board time that the
// figures leave out (the start-up code, and the engine's first translation
// of each block, which a run of a few board-seconds would otherwise be
// mostly made of). Counts the clock monitor's passes in both.
Figures run_board(const std::string& image, double board_seconds, const SpeedUp* off, double warm_up_seconds = 0);

}  // namespace tw::bench
