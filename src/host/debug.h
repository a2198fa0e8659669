// Debugger presence and breaks.
#pragma once

bool host_debugger_present(void);  // a debugger is attached to the process
void host_debug_break(void);       // stops in the attached debugger; the caller checks that one is attached
