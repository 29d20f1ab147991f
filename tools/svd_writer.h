// The chip as a register description file (CMSIS-SVD) for a debugger's
// peripheral view, written from the emulator's own data: the blocks and their
// bases from the chip description, each block's registers and fields from
// the table its model declares. What the view shows is what the models do.
#pragma once

#include <ostream>
#include <span>

#include "chip/description.h"
#include "core/registers.h"

namespace tw {

// The register table of the model that implements `model`.
std::span<const Register> register_table(Model model);

// Writes the SVD of every block of `chip`.
void write_svd(std::ostream& out, const ChipDescription& chip);

}  // namespace tw
