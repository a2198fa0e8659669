// The guest programs built into this executable.
#include "guest/program_table.h"

#include <cstring>

struct ProgramEntry {
  const char *key;
  const char *executable;
};

static const ProgramEntry programs[PROGRAM_COUNT] = {
    {"kavo", "default.xbe"},
    {"ts1", "ts1.xbe"},
};

int program_find(const char *key) {
  for (int i = 0; i < PROGRAM_COUNT; i++)
    if (!strcmp(programs[i].key, key)) return i;
  return -1;
}

const char *program_key(int index) { return index >= 0 && index < PROGRAM_COUNT ? programs[index].key : ""; }

const char *program_executable(int index) {
  return index >= 0 && index < PROGRAM_COUNT ? programs[index].executable : "";
}
