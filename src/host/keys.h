// Keyboard state outside any window.
#pragma once

bool host_shift_held(void);  // true while a Shift key is down; false when it cannot be known
