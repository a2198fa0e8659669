// An environment variable set for the life of the object and unset after it.
#pragma once
#include <cstdlib>

struct EnvSwitch {
  EnvSwitch(const char *name, const char *value) : name(name) { setenv(name, value, 1); }
  ~EnvSwitch() { unsetenv(name); }
  EnvSwitch(const EnvSwitch &) = delete;
  EnvSwitch &operator=(const EnvSwitch &) = delete;
  const char *name;
};
