// The kernel log and the host kernel layer's start and stop.
#include "kernel/kernel_log.h"

#include <SDL2/SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/kernel_link.h"
#include "host/clock.h"
#include "host/fs.h"
#include "host/thread.h"
#include "kernel/diagnostics/debug_service.h"
#include "kernel/kernel.h"

// The writers' lock is made once and never destroyed, so a thread that logs while another stops
// the layer still finds it; the file is closed under it.
static HostMutex *log_lock(void) {
  static HostMutex *m = host_mutex_create();
  return m;
}

static HostStream *log_file;
static char log_path[1100];
static std::atomic<int> log_level{KLOG_INFO};

const char *xbox_LogLevelWord(int level) {
  static const char *const words[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  return level >= 0 && level <= 4 ? words[level] : "?????";
}

int xbox_LogLevel(void) { return log_level.load(std::memory_order_relaxed); }

void xbox_LogSetLevel(int level) { log_level.store(level < 0 ? 0 : level > 4 ? 4 : level); }

int xbox_LogLevelFromText(const char *text) {
  long v = strtol(text, nullptr, 10);
  return v < 0 ? 0 : v > 4 ? 4 : (int)v;
}

void xbox_Log(int level, const char *category, const char *format, ...) {
  if (level > xbox_LogLevel()) return;
  HostLocalTime t;
  host_local_time(&t);
  char line[2048];
  int n = snprintf(line, sizeof line, "[%02d:%02d:%02d.%03d] %s [%-6s] ", t.hour, t.minute, t.second, t.millisecond,
                   xbox_LogLevelWord(level), category);
  va_list args;
  va_start(args, format);
  int m = vsnprintf(line + n, sizeof line - n - 1, format, args);
  va_end(args);
  size_t length = (size_t)n + (m < 0 ? 0 : (size_t)m > sizeof line - n - 2 ? sizeof line - n - 2 : (size_t)m);
  line[length++] = '\n';
  HostMutex *lock = log_lock();
  if (lock) host_mutex_lock(lock);
  if (!log_file || !host_stream_write(log_file, line, length)) xbox_Print("%.*s", (int)length, line);
  if (lock) host_mutex_unlock(lock);
}

void xbox_Print(const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return;
  char *text = line;
  if ((size_t)n >= sizeof line) {
    // A long text is formatted again into a buffer of its size, so it still goes out whole.
    text = (char *)malloc((size_t)n + 1);
    if (!text) return;
    va_start(args, format);
    vsnprintf(text, (size_t)n + 1, format, args);
    va_end(args);
  }
  fwrite(text, 1, (size_t)n, stderr);
  fflush(stderr);
  if (text != line) free(text);
}

bool xbox_LogOpen(const char *path) {
  HostStream *s = host_stream_create(path);
  HostMutex *lock = log_lock();
  if (lock) host_mutex_lock(lock);
  HostStream *old = log_file;
  log_file = s;
  snprintf(log_path, sizeof log_path, "%s", s ? path : "");
  host_stream_close(old);
  if (lock) host_mutex_unlock(lock);
  return s != nullptr;
}

void xbox_LogClose(void) {
  HostMutex *lock = log_lock();
  if (lock) host_mutex_lock(lock);
  host_stream_close(log_file);
  log_file = nullptr;
  log_path[0] = 0;
  if (lock) host_mutex_unlock(lock);
}

const char *xbox_LogPath(void) { return log_path; }

// ---- start and stop of the layer ----

static char data_folder[1024];

void xbox_KernelSetDataFolder(const char *folder) { snprintf(data_folder, sizeof data_folder, "%s", folder ? folder : ""); }

static const char *fallback_folder(void) {
  const KernelCallbacks *c = xbox_KernelGetCallbacks();
  if (c->data_folder)
    if (const char *f = c->data_folder()) return f;
  return data_folder;
}

// xbox_kernel.log in the current folder; when that cannot be written, in the data folder.
static void open_kernel_log(void) {
  static const char name[] = "xbox_kernel.log";
  if (xbox_LogOpen(name)) return;
  char reason[256];
  snprintf(reason, sizeof reason, "%s", SDL_GetError());
  const char *folder = fallback_folder();
  char path[1100];
  size_t length = strlen(folder);
  snprintf(path, sizeof path, "%s%s%s", folder, length && folder[length - 1] != '/' && folder[length - 1] != '\\' ? "/" : "", name);
  if (folder[0] && xbox_LogOpen(path)) {
    SDL_Log("kernel: cannot create %s in the current folder (%s); the kernel log is %s", name, reason, path);
    return;
  }
  SDL_Log("kernel: cannot create %s in the current folder (%s) or the data folder (%s); kernel log lines go to stderr",
          name, reason, folder[0] ? SDL_GetError() : "none known");
}

// The ordinals the host layer serves with a function or variable of its own.
struct OrdinalRange {
  uint16_t first, last;
};
static const OrdinalRange host_served[] = {
    {1, 5},     {8, 9},     {14, 17},   {23, 24},   {29, 29},   {38, 42},   {44, 50},   {61, 62},   {64, 71},
    {73, 74},   {79, 79},   {81, 87},   {93, 93},   {95, 100},  {107, 107}, {109, 109}, {113, 113}, {119, 119},
    {124, 129}, {137, 137}, {139, 139}, {142, 143}, {145, 145}, {149, 151}, {153, 153}, {156, 156}, {158, 161},
    {164, 173}, {175, 184}, {186, 187}, {189, 190}, {192, 193}, {195, 200}, {202, 203}, {207, 207}, {210, 211},
    {215, 215}, {217, 219}, {221, 222}, {224, 226}, {228, 228}, {231, 231}, {233, 236}, {238, 238}, {246, 247},
    {250, 253}, {255, 255}, {258, 260}, {269, 269}, {277, 277}, {279, 279}, {289, 291}, {294, 294}, {301, 302},
    {304, 305}, {308, 308}, {312, 312}, {321, 328}, {333, 364},
};

static bool host_serves(uint32_t ordinal) {
  for (const OrdinalRange &r : host_served)
    if (ordinal >= r.first && ordinal <= r.last) return true;
  return false;
}

static const GuestKernelLink kernel_link = {xbox_KernelThunkResolve, xbox_DebugServiceCall};

void xbox_KernelInit(void) {
  log_lock();
  open_kernel_log();
  if (const char *v = getenv("XBOX_LOG_LEVEL")) xbox_LogSetLevel(xbox_LogLevelFromText(v));
  xbox_Log(KLOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer initializing ===");
  xbox_Log(KLOG_INFO, "THUNK", "Kernel version: %u.%u.%u.%u (emulated)", 1u, 0u, 5849u, 1u);
  uint32_t va = 0, count = 0, resolved = 0, unresolved = 0;
  xbox_GetThunkTable(&va, &count);
  if (guest_mem_base && count && guest_range_ok(va, (uint64_t)count * 4)) {
    for (uint32_t i = 0; i < count; i++) {
      if (host_serves(guest_read32(va + 4 * i) & 0x7FFFFFFF))
        resolved++;
      else
        unresolved++;
    }
  }
  xbox_Log(KLOG_INFO, "THUNK", "Thunk table: %u/%u resolved, %u unresolved", resolved, 378u, unresolved);
  if (unresolved) xbox_Log(KLOG_WARN, "THUNK", "WARNING: %u kernel imports are unresolved - game may crash!", unresolved);
  guest_kernel_link_register(&kernel_link);
  xbox_Log(KLOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer ready ===");
}

void xbox_KernelShutdown(void) {
  xbox_Log(KLOG_INFO, "THUNK", "=== Xbox Kernel Replacement Layer shutting down ===");
  xbox_LogClose();
  if (guest_kernel_link() == &kernel_link) guest_kernel_link_register(nullptr);
}
