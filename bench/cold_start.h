// tickwell-sim run as a user (or a test suite) runs it: the whole process
// timed from its start to its exit, so that loading the program and its
// libraries, the board's set-up, the start-up code and the engine's first
// translations are all in the figure.
#pragma once

#include <string>
#include <vector>

namespace tw::bench {

// `sim` is the tickwell-sim binary; one column per image.
void print_cold_start(const std::string& sim, const std::vector<std::string>& images);

}  // namespace tw::bench
