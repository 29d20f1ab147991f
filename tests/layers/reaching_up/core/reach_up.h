// A core header that reaches up into periph/: scripts/check-layers must
// refuse it (see tests/CMakeLists.txt).
#pragma once

#include "core/peripheral.h"
#include "periph/model.h"
