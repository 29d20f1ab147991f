// Test images run as a user runs them: board time per wall second and the
// guest's MIPS with every speed-up on and with each turned off, a block of
// rows an image.
#pragma once

#include <string>
#include <vector>

namespace tw::bench {

struct RowImage {
    std::string name;  // before each row's speed-up ("" for none)
    std::string path;
};

// `title` heads the block; `footnote` says what the image does, and the
// runs' count and length follow it.
void print_image_rows(const std::string& title, const std::vector<RowImage>& images, double board_seconds,
                      const char* footnote);

// The interrupt-driven and clock-raising images of `make bench`.
void print_timer_irq(const std::string& image);
void print_tick_irq(const std::string& spinning, const std::string& sleeping);
void print_clock72(const std::string& image);

}  // namespace tw::bench
