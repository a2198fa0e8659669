// The shader specialiser's builder: one "vsh_spec" thread that makes each requested key's shader
// (from the disk cache, else generated and compiled) while the renderer keeps drawing with the
// interpreters. The request table, its counters and the wake-up live under one mutex, which is
// never held while reading the disk, generating text or compiling.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "gfx/vsh_ready.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/report.h"
#include "guest/vsh/vsh.h"
#include "host/thread.h"

namespace {
// One key's shader from request to answer, then kept so that the key is built once. The payload
// comes from malloc and the SPIR-V from SDL_malloc, each released by its own counterpart. Entries
// move when the table grows, so a pointer to one holds only while the lock is held.
struct VshSpecRequest {
  uint64_t key;
  int32_t state;  // 0 waiting, 1 made, -1 failed
  int32_t kind;   // 0 vertex, 1 fragment setup, 2 compute
  void *payload;  // owned copy of the words or the setup until the builder takes it
  uint32_t count;
  const void *spirv;  // kept for the life of the process
  uint64_t size;
};

// waiting counts the entries in state 0, the one being built included. lock and wake are set
// before the thread is created, as its body uses them.
struct Builder {
  HostMutex *lock;
  HostCondition *wake;
  HostThread *thread;
  VshSpecRequest *table;
  uint32_t used, capacity;
  uint32_t made, failed, waiting;
  double ms;
  bool checked;  // the disk cache's build stamp checked
};

std::atomic<HostMutex *> lock_slot;
std::atomic<HostCondition *> wake_slot;
// Set once the thread exists; until then b.lock may be null, so code that takes the lock tests
// this first.
std::atomic<bool> started;
Builder b;
ReportCounter compile_lines, vertex_off_line, fragment_off_line;
std::atomic<int> fragments_on{-1};
std::atomic<VshSpecCompileFn> compile_fn{vsh_spec_compile};

VshSpecRequest *find(uint64_t key) {
  for (uint32_t i = 0; i < b.used; i++)
    if (b.table[i].key == key) return &b.table[i];
  return nullptr;
}

// A new entry; null when the table cannot grow.
VshSpecRequest *add(uint64_t key, int32_t kind) {
  if (b.used == b.capacity) {
    uint32_t capacity = b.capacity ? 2 * b.capacity : 64;
    VshSpecRequest *grown = (VshSpecRequest *)realloc(b.table, capacity * sizeof *grown);
    if (!grown) return nullptr;
    b.table = grown;
    b.capacity = capacity;
  }
  VshSpecRequest *r = &b.table[b.used++];
  *r = VshSpecRequest{key, 0, kind, nullptr, 0, nullptr, 0};
  return r;
}

double elapsed_ms(uint64_t since) {
  return (double)(SDL_GetPerformanceCounter() - since) * 1000.0 / (double)SDL_GetPerformanceFrequency();
}

// One build outside the lock: the disk cache, else the generated text compiled and written to it.
bool build(uint64_t key, int32_t kind, void *payload, uint32_t count, uint64_t started_at, const void **spirv,
           uint64_t *size) {
  void *cached = nullptr;
  if (vsh_spec_spv_load(key, &cached, size)) {
    *spirv = cached;
    return true;
  }
  VshSpecText text;
  bool have_text = kind == 1 ? vsh_spec_fragment_glsl(*(const FragmentSetup *)payload, &text)
                             : vsh_spec_generate_glsl((const VshGpuInstruction *)payload, count, kind == 2, &text);
  uint32_t *code = nullptr;
  // Without text the compiler is not called, and size stays at the 0 the failed load left.
  bool made = have_text && compile_fn.load()(text.text, kind, key, &code, size);
  vsh_spec_text_free(&text);
  if (made) vsh_spec_spv_write(key, code, *size);
  if (report_first(&compile_lines, 96)) {
    double ms = elapsed_ms(started_at);
    if (kind == 1)
      SDL_Log("gfx: fragment setup %016llx (%s) %s in %.0f ms", (unsigned long long)key,
              ((const FragmentSetup *)payload)->pixel_shader ? "pixel shader" : "texture stages",
              made ? "made into its own shader" : "left to the interpreter", ms);
    else
      SDL_Log("gfx: vertex program %016llx (%u instructions) %s in %.0f ms", (unsigned long long)key, count,
              kind == 2 ? (made ? "made into its compute shader" : "left without one")
                        : (made ? "made into its own shader" : "left to the interpreter"),
              ms);
  }
  *spirv = made ? code : nullptr;
  if (!made) *size = 0;
  return made;
}

int vsh_spec_worker(void *) {
  vsh_spec_check_build();
  host_mutex_lock(b.lock);
  b.checked = true;
  for (;;) {
    VshSpecRequest *next = nullptr;
    for (uint32_t i = 0; i < b.used && !next; i++)
      if (b.table[i].state == 0) next = &b.table[i];
    // The wait gives up the lock, and the table is searched again after each wake-up. Work is
    // found by its state and not by the signal, so a request entered during a build is not missed.
    if (!next) {
      host_condition_wait(b.wake, b.lock);
      continue;
    }
    uint64_t key = next->key, started_at = SDL_GetPerformanceCounter();
    int32_t kind = next->kind;
    void *payload = next->payload;
    uint32_t count = next->count;
    // From here the builder owns the payload. The entry stays in state 0, so more requests for the
    // key find it and queue nothing.
    next->payload = nullptr;
    host_mutex_unlock(b.lock);
    const void *spirv = nullptr;
    uint64_t size = 0;
    bool made = payload && build(key, kind, payload, count, started_at, &spirv, &size);
    free(payload);
    host_mutex_lock(b.lock);
    // Looked up again because a request made during the build may have moved the table. The key is
    // still there, as entries are removed only when nothing is waiting.
    VshSpecRequest *r = find(key);
    b.waiting--;
    r->state = made ? 1 : -1;
    r->spirv = spirv;
    r->size = size;
    made ? b.made++ : b.failed++;
    b.ms += elapsed_ms(started_at);
  }
}

// A request of any kind: the entry's state, with the SPIR-V when made.
int32_t request(uint64_t key, int32_t kind, const void *payload, size_t bytes, uint32_t count, const void **spirv,
                uint64_t *size) {
  *spirv = nullptr;
  *size = 0;
  if (!vsh_spec_start()) return -1;
  HostMutexHold hold(b.lock);
  VshSpecRequest *r = find(key);
  if (!r) {
    r = add(key, kind);
    // No entry is left behind here, so a later request tries again; a failed payload copy below
    // keeps its entry, which answers -1 from then on.
    if (!r) return -1;
    r->count = count;
    // malloc(0) may return null, which would read as out of memory.
    r->payload = malloc(bytes ? bytes : 1);
    if (!r->payload) {
      r->state = -1;
      b.failed++;
      return -1;
    }
    memcpy(r->payload, payload, bytes);
    b.waiting++;
    host_condition_signal(b.wake);
  }
  if (r->state == 1) {
    *spirv = r->spirv;
    *size = r->size;
  }
  return r->state;
}
}  // namespace

bool vsh_spec_fragments_enabled(void) {
  if (!vsh_spec_enabled()) return false;
  int on = fragments_on.load(std::memory_order_relaxed);
  if (on < 0) {
    const char *text = SDL_getenv("KVR_FS_SPEC");
    // Only the first character counts: "0" and "01" both switch it off, while an unset or empty
    // variable leaves it on.
    bool off = text && text[0] == '0';
    if (off && report_once(&fragment_off_line)) SDL_Log("gfx: fragment setups interpreted on the GPU (KVR_FS_SPEC=0)");
    int expected = -1;
    // Threads that read the switch at the same time all end up with the value stored first.
    fragments_on.compare_exchange_strong(expected, off ? 0 : 1);
    on = fragments_on.load(std::memory_order_relaxed);
  }
  return on == 1;
}

bool vsh_spec_read_vertex_switch(void) {
  const char *text = SDL_getenv("KVR_VSH_SPEC");
  bool off = text && text[0] == '0';
  if (off && report_once(&vertex_off_line)) SDL_Log("gfx: vertex programs interpreted on the GPU (KVR_VSH_SPEC=0)");
  return !off;
}

bool vsh_spec_start(void) {
  if (!vsh_spec_enabled()) return false;
  if (started.load(std::memory_order_acquire)) return true;
  HostMutex *lock = host_mutex_once(&lock_slot);
  HostCondition *wake = host_condition_once(&wake_slot);
  if (!lock || !wake) return false;
  HostMutexHold hold(lock);
  // Tested under the lock, so two first callers make one thread. A failed creation leaves started
  // false and the next call tries again. The release store pairs with the acquire load above: a
  // caller that sees true also sees b.lock and b.wake.
  if (!b.thread) {
    b.lock = lock;
    b.wake = wake;
    b.thread = host_thread_create("vsh_spec", vsh_spec_worker, nullptr);
    if (b.thread) started.store(true, std::memory_order_release);
  }
  return b.thread != nullptr;
}

int32_t vsh_spec_request_vertex(uint64_t key, const VshGpuInstruction *words, uint32_t count, const void **spirv,
                                uint64_t *size) {
  return request(key, 0, words, (size_t)count * sizeof *words, count, spirv, size);
}

int32_t vsh_spec_request_compute(uint64_t key, const VshGpuInstruction *words, uint32_t count, const void **spirv,
                                 uint64_t *size) {
  // The derived key lets one program have a vertex and a compute entry side by side, in the table
  // and on disk.
  return request(vsh_spec_compute_key(key), 2, words, (size_t)count * sizeof *words, count, spirv, size);
}

int32_t vsh_spec_request_fragment(uint64_t key, const FragmentSetup &setup, const void **spirv, uint64_t *size) {
  if (!vsh_spec_fragments_enabled()) {
    *spirv = nullptr;
    *size = 0;
    return -1;
  }
  return request(key, 1, &setup, sizeof setup, 0, spirv, size);
}

// Answers from the table, else from the disk, and never queues a build: a waiting or failed key
// gives false. A key found in neither leaves no entry, so a later request can still have it made.
bool vsh_spec_lookup(uint64_t key, const void **spirv, uint64_t *size) {
  *spirv = nullptr;
  *size = 0;
  if (!vsh_spec_start()) return false;
  {
    HostMutexHold hold(b.lock);
    if (VshSpecRequest *r = find(key)) {
      if (r->state != 1) return false;
      *spirv = r->spirv;
      *size = r->size;
      return true;
    }
  }
  void *read = nullptr;
  uint64_t bytes = 0;
  if (!vsh_spec_spv_load(key, &read, &bytes)) return false;
  HostMutexHold hold(b.lock);
  VshSpecRequest *r = find(key);
  if (r) {  // entered meanwhile: that entry answers
    SDL_free(read);
    if (r->state != 1) return false;
  } else {
    // The kind steers builds only, and state 1 is set under the same hold, so the builder never
    // picks this entry up. It does not count as made.
    r = add(key, 0);
    if (!r) {
      SDL_free(read);
      return false;
    }
    r->state = 1;
    r->spirv = read;
    r->size = bytes;
  }
  *spirv = r->spirv;
  *size = r->size;
  return true;
}

void vsh_spec_stats(uint32_t *made, uint32_t *failed, uint32_t *waiting, double *ms) {
  *made = *failed = *waiting = 0;
  *ms = 0;
  if (!started.load(std::memory_order_acquire)) return;
  HostMutexHold hold(b.lock);
  *made = b.made;
  *failed = b.failed;
  *waiting = b.waiting;
  *ms = b.ms;
}

// Empties the table but keeps its memory and the thread. It waits without a limit until no entry
// is waiting, since the builder still needs the one in hand; SPIR-V pointers handed out earlier
// are dead afterwards.
void vsh_spec_forget_for_test(void) {
  if (!started.load(std::memory_order_acquire)) return;
  for (;;) {
    {
      HostMutexHold hold(b.lock);
      if (!b.waiting) {  // the builder has nothing in hand and waits
        for (uint32_t i = 0; i < b.used; i++) {
          SDL_free((void *)b.table[i].spirv);
          free(b.table[i].payload);
        }
        b.used = 0;
        b.made = b.failed = 0;
        b.ms = 0;
        return;
      }
    }
    SDL_Delay(1);
  }
}

// Null brings back vsh_spec_compile. A replacement must allocate its SPIR-V with SDL_malloc, as
// the table frees it with SDL_free.
void vsh_spec_set_compile_for_test(VshSpecCompileFn fn) { compile_fn.store(fn ? fn : vsh_spec_compile); }

bool vsh_spec_wait_quiet_for_test(uint32_t ms) {
  if (!started.load(std::memory_order_acquire)) return true;
  // Each turn sleeps about 1 ms, so waited roughly counts milliseconds and a limit of 0 checks
  // once. checked is required too, so that the build stamp's file work is over as well.
  for (uint32_t waited = 0;; waited++) {
    {
      HostMutexHold hold(b.lock);
      if (b.checked && !b.waiting) return true;
    }
    if (waited >= ms) return false;
    SDL_Delay(1);
  }
}
