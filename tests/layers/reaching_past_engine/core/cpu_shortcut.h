// A core header that calls the engine's library past core/engine.h:
// scripts/check-layers must refuse it (see tests/CMakeLists.txt).
#pragma once

#include <unicorn/unicorn.h>

#include "core/engine.h"
