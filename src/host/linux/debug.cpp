// A debugger is attached when the process has a tracer (TracerPid in /proc/self/status).
#include "host/debug.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

bool host_debugger_present(void) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  bool traced = false;
  while (fgets(line, sizeof line, f)) {
    if (!strncmp(line, "TracerPid:", 10)) {
      traced = atol(line + 10) != 0;
      break;
    }
  }
  fclose(f);
  return traced;
}

void host_debug_break(void) { raise(SIGTRAP); }
