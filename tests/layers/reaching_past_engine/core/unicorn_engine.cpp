// The engine on the library: the one place, with core/fast_stores.*, that
// may include it.
#include <unicorn/unicorn.h>

#include "core/unicorn_engine.h"
