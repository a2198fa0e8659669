#include <cmath>

#include "audio/mixer_fixture.h"
#include "audio/mixer_internal.h"
