// The engine on the library: the one place, with core/fast_stores.*, that
// may include it.
#include "core/unicorn_engine.h"

#include <unicorn/unicorn.h>
