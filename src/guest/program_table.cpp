// The guest programs built into this executable.
#include "guest/program_table.h"

#include <cstring>

#include "guest/dispatch.h"
#include "guest/icall.h"

struct ProgramEntry {
  const char *key;
  const char *executable;
};

static const ProgramEntry programs[PROGRAM_COUNT] = {
    {"kavo", "default.xbe"},
    {"ts1", "ts1.xbe"},
};

static int current_program = 0;

int program_find(const char *key) {
  for (int i = 0; i < PROGRAM_COUNT; i++)
    if (!strcmp(programs[i].key, key)) return i;
  return -1;
}

const char *program_key(int index) { return index >= 0 && index < PROGRAM_COUNT ? programs[index].key : ""; }

const char *program_executable(int index) {
  return index >= 0 && index < PROGRAM_COUNT ? programs[index].executable : "";
}

void program_set_current(int index) { current_program = index; }

int program_current(void) { return current_program; }

GuestFn program_host_function(uint32_t va) {
  return current_program == 1 ? dispatch_lookup<1>(va) : dispatch_lookup<0>(va);
}

GuestFn program_icall_override(uint32_t va) {
  return current_program == 1 ? icall_override<1>(va) : icall_override<0>(va);
}

int program_dispatch_map_build(void) {
  return current_program == 1 ? dispatch_map_build<1>() : dispatch_map_build<0>();
}

size_t program_dispatch_map_size(void) {
  return current_program == 1 ? dispatch_map_size<1>() : dispatch_map_size<0>();
}

static const char *expected_digests[PROGRAM_COUNT];

const char *program_expected_digest(int index) {
  return index >= 0 && index < PROGRAM_COUNT ? expected_digests[index] : nullptr;
}

void program_set_expected_digest(int index, const char *hex) {
  if (index >= 0 && index < PROGRAM_COUNT) expected_digests[index] = hex;
}

static void (*waits_reports[PROGRAM_COUNT])(void);

void program_set_waits_report(int index, void (*report)(void)) {
  if (index >= 0 && index < PROGRAM_COUNT) waits_reports[index] = report;
}

void program_waits_report(void) {
  void (*report)(void) = waits_reports[current_program == 1 ? 1 : 0];
  if (report) report();
}
