// A periph header including downwards, as it may.
#pragma once

#include "core/reach_up.h"
