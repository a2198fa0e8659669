#include "audio/mixer_fixture.h"
