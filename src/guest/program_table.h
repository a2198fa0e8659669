// The guest programs built into this executable.
#pragma once

enum { PROGRAM_COUNT = 2 };

int program_find(const char *key);        // index of the program with this key, -1 when none
const char *program_key(int index);       // "kavo", "ts1"
const char *program_executable(int index);  // "default.xbe", "ts1.xbe"
