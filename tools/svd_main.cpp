// tickwell-svd OUT.svd: writes the board's chip as a CMSIS-SVD register
// description (for a debugger's peripheral view). The build runs it.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "chip/stm32f103c8.h"
#include "svd_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tickwell-svd OUT.svd\n";
        return 2;
    }
    std::ostringstream text;
    tw::write_svd(text, *tw::kTickwellBoard.chip);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text.str();
    out.close();
    if (!out) {
        std::cerr << "tickwell-svd: cannot write " << argv[1] << ": " << std::strerror(errno) << "\n";
        return 74;
    }
    return 0;
}
