// Status text and Lossless.dll search.
#include "framegen/lsfg_status.h"

#include <SDL2/SDL.h>

#include <cstring>
#include <string>

#include "host/fs.h"

namespace {
std::string status;
}

void lsfg_set_status(const char *text) {
  std::string next = text ? text : "";
  if (next != status && !next.empty()) SDL_Log("lsfg: %s", next.c_str());
  status = std::move(next);
}

const char *lsfg_status_text(void) { return status.c_str(); }

bool lsfg_find_dll(const char *data_folder, char *out, size_t size) {
  std::string candidates[4];
  int count = 0;
  if (data_folder) candidates[count++] = std::string(data_folder) + "lossless_scaling/Lossless.dll";
  const char *base = host_base_folder();
  if (base && *base) candidates[count++] = std::string(base) + "Lossless.dll";
  candidates[count++] = "C:/Program Files (x86)/Steam/steamapps/common/Lossless Scaling/Lossless.dll";
  candidates[count++] = "C:/Program Files/Steam/steamapps/common/Lossless Scaling/Lossless.dll";
  for (int i = 0; i < count; i++) {
    HostPathInfo info;
    if (!host_get_path_info(candidates[i].c_str(), &info) || info.type != HOST_PATH_FILE) continue;
    // A cut path would name another file: report it as not found instead.
    if (!out || candidates[i].size() + 1 > size) return false;
    memcpy(out, candidates[i].c_str(), candidates[i].size() + 1);
    return true;
  }
  return false;
}
