// The vertex pre-pass: the compute-pipeline table and its thread `vout`, the KVR_VOUT switch and the
// pre-pass of a record, which runs each served program draw's compute form once into the record's
// pre-pass buffer.
#include "gfx/vout.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstring>

#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipelines.h"
#include "gfx/renderer.h"
#include "gfx/shader_tables.h"
#include "gfx/stand_ins.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "gpu/gpu.h"
#include "guest/vsh/vsh.h"
#include "host/clock.h"
#include "host/thread.h"

// ---- the compute-pipeline table ----
enum : int32_t { SLOT_ASKED = 0, SLOT_SPIRV = 1, SLOT_MADE = 2, SLOT_FAILED = -1 };

struct ComputeSlot {
  uint64_t key;  // 0: empty
  int32_t state;
  GpuComputePipeline *pipeline;
  const void *spirv;  // owned by the specialiser's table, never freed
  uint64_t spirv_bytes;
};

static struct {
  ComputeSlot slots[GFX_COMPUTE_PIPELINES];
  HostMutex *lock;
  HostCondition *work;  // a slot has SPIR-V for the thread
  HostCondition *idle;  // the thread finished making a pipeline
  bool making;          // the thread is making a pipeline outside the lock
  uint64_t generation;  // counts releases of the table, so a pipeline made across one is dropped
  int start;            // 0 not tried, 1 running, -1 could not start
} table;

static std::atomic<HostMutex *> start_lock;

// The thread is started at the first request; a failed start is not tried again.
static bool start_thread(void) {
  HostMutexHold hold(host_mutex_once(&start_lock));
  if (table.start) return table.start > 0;
  table.start = -1;
  table.lock = host_mutex_create();
  table.work = host_condition_create();
  table.idle = host_condition_create();
  if (!table.lock || !table.work || !table.idle) {
    SDL_Log("gfx: no vertex pre-pass (its lock cannot be made)");
    return false;
  }
  if (!host_thread_create("vout", gfx_vout_thread, nullptr)) {
    SDL_Log("gfx: no vertex pre-pass (the thread vout cannot start)");
    return false;
  }
  table.start = 1;
  return true;
}

static uint32_t home_slot(uint64_t key) { return (uint32_t)((key >> 32) ^ key) & (GFX_COMPUTE_PIPELINES - 1); }

// The key's slot, or an empty one claimed for it when claim is set; null when absent or full.
// The caller holds the lock.
static ComputeSlot *find_slot(uint64_t key, bool claim) {
  uint32_t slot = home_slot(key);
  for (uint32_t probe = 0; probe < GFX_COMPUTE_PIPELINES; probe++, slot = (slot + 1) & (GFX_COMPUTE_PIPELINES - 1)) {
    ComputeSlot &s = table.slots[slot];
    if (s.key == key) return &s;
    if (s.key) continue;
    if (!claim) return nullptr;
    s = ComputeSlot{key, SLOT_ASKED, nullptr, nullptr, 0};
    return &s;
  }
  return nullptr;
}

GpuComputePipeline *gfx_vertex_compute_pipeline(uint64_t key, const VshGpuInstruction *code, uint32_t count,
                                                int32_t *state) {
  *state = SLOT_FAILED;
  if (!key || !start_thread()) return nullptr;
  HostMutexHold hold(table.lock);
  // Only a request claims a slot: a look-up alone must not leave a slot waiting for SPIR-V that
  // nobody asks for, which would keep the program from its own graphics shader.
  ComputeSlot *s = find_slot(key, code != nullptr);
  if (!s) return nullptr;
  if (s->state == SLOT_ASKED && code) {
    const void *spirv = nullptr;
    uint64_t bytes = 0;
    int32_t asked = vsh_spec_request_compute(key, code, count, &spirv, &bytes);
    if (asked == 1 && spirv && bytes) {
      s->spirv = spirv;
      s->spirv_bytes = bytes;
      s->state = SLOT_SPIRV;
      host_condition_signal(table.work);
    } else if (asked == 1 || asked < 0) {
      s->state = SLOT_FAILED;
    }
  }
  *state = s->state;
  return s->state == SLOT_MADE ? s->pipeline : nullptr;
}

static GpuComputePipeline *make_pipeline(const void *spirv, uint64_t bytes) {
  GpuComputePipelineDesc d;
  d.code = spirv;
  d.size = (size_t)bytes;
  d.entry = "main";
  d.readonly_buffers = 1;   // the record's stream data
  d.readwrite_buffers = 1;  // the record's pre-pass buffer
  d.uniform_buffers = 2;    // the draw block and the draw's constants
  d.threads_x = GFX_VOUT_GROUP;
  return gfx_create_compute_pipeline(d);
}

int gfx_vout_thread(void *) {
  host_thread_set_priority(host_thread_current(), -1);
  host_mutex_lock(table.lock);
  for (;;) {
    ComputeSlot *next = nullptr;
    for (ComputeSlot &s : table.slots)
      if (s.key && s.state == SLOT_SPIRV) {
        next = &s;
        break;
      }
    if (!next) {
      host_condition_wait(table.work, table.lock);
      continue;
    }
    uint64_t key = next->key, generation = table.generation;
    const void *spirv = next->spirv;
    uint64_t bytes = next->spirv_bytes;
    GpuDevice *device = gfx_r.device;
    table.making = true;
    host_mutex_unlock(table.lock);

    uint64_t start = host_clock_ns();
    GpuComputePipeline *p = make_pipeline(spirv, bytes);
    if (p) {
      double ms = (double)(host_clock_ns() - start) / 1e6;
      if (ms > 250) SDL_Log("gfx: a program's compute pipeline took %.0f ms to make", ms);
    } else {
      SDL_Log("gfx: vertex program %016llx: no compute pipeline (%s)", (unsigned long long)key, gpu_error());
    }

    host_mutex_lock(table.lock);
    table.making = false;
    ComputeSlot *s = generation == table.generation ? find_slot(key, false) : nullptr;
    if (s && s->state == SLOT_SPIRV) {
      s->pipeline = p;
      s->state = p ? SLOT_MADE : SLOT_FAILED;
    } else if (p) {
      gpu_release_compute_pipeline(device, p);  // the table was emptied meanwhile
    }
    host_condition_broadcast(table.idle);
  }
  return 0;
}

void gfx_vout_release(void) {
  if (table.start <= 0) return;
  HostMutexHold hold(table.lock);
  while (table.making) host_condition_wait(table.idle, table.lock);
  for (ComputeSlot &s : table.slots) {
    if (s.pipeline && gfx_r.device) gpu_release_compute_pipeline(gfx_r.device, s.pipeline);
    s = ComputeSlot{};
  }
  table.generation++;
}

// ---- the switch ----
static struct {
  bool read;  // KVR_VOUT read at least once
  bool on;
  uint64_t read_ns;
} vout_switch = {false, true, 0};

bool gfx_vout_enabled(void) {
  uint64_t now = gfx_clock_ns();
  if (!vout_switch.read || now - vout_switch.read_ns >= 5000000000ull) {
    vout_switch.read = true;
    vout_switch.read_ns = now;
    const char *text = SDL_getenv("KVR_VOUT");
    bool on = !(text && text[0] == '0');
    if (on != vout_switch.on) {
      vout_switch.on = on;
      SDL_Log("gfx: vertex pre-pass %s", on ? "on" : "off (KVR_VOUT=0)");
    }
  }
  return vout_switch.on && gfx_r.prepass_vs != nullptr;
}

// ---- the pre-pass of a record ----
struct PrepassJob {
  uint32_t command;
  uint32_t reserved;
  GpuComputePipeline *pipeline;
};
static_assert(sizeof(PrepassJob) == 16);

static PrepassJob *jobs;
static uint32_t job_capacity;
static uint32_t last_groups[64], last_dispatches;
static uint64_t (*test_program_key)(const uint32_t *, uint32_t, int32_t, uint32_t);

static uint64_t program_key(const FrameRecord *f, int32_t start, uint32_t count) {
  if (test_program_key) return test_program_key(f->program_words, f->program_word_count, start, count);
  return gfx_program_key(f->program_words, f->program_word_count, start, count);
}

// The program's instructions in the record's copy of the program words, or null when the copy
// does not hold them all. Only the record made after the words changed gets a fresh copy; a pooled
// record keeps the copy of its earlier use, which is a beginning of the append-only store and so
// holds the same words wherever it reaches. Without it, a program whose own shader became ready
// after the record of its words was shown would never have its compute form asked for, and one
// asked for would never hear that it was made.
static const VshGpuInstruction *program_code(const FrameRecord *f, int32_t start, uint32_t count) {
  uint64_t first = (uint64_t)start * 4, end = first + (uint64_t)count * 8;
  if (!f->program_words || !count || end > f->program_word_count) return nullptr;
  return (const VshGpuInstruction *)(f->program_words + first);
}

bool vout_prepass(GpuCommandBuffer *cmd, FrameRecord *f) {
  last_dispatches = 0;
  if (!gfx_vout_enabled() || !f->gpu_stream_data || !f->command_count) return false;
  uint32_t job_count = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < f->command_count; i++) {
    FrameCommand &c = f->commands[i];
    c.prepass_slot = -1;
    if (c.kind != FRAME_DRAW || !c.program_draw || !c.program_vertex_count) continue;
    int32_t start = c.draw.info[0], block = c.draw.info[2];
    uint32_t length = (uint32_t)c.draw.info[1];
    if (start < 0 || block < 0 || (uint64_t)block + VSH_CONSTANT_UNITS > f->constant_units) continue;
    // Slots are i32 in VOut units and the buffer's size a u32 in bytes.
    if ((total + c.program_vertex_count) * GFX_VOUT_BYTES > UINT32_MAX) continue;
    uint64_t key = program_key(f, start, length);
    if (!key) continue;
    int32_t state;
    GpuComputePipeline *p = gfx_vertex_compute_pipeline(key, program_code(f, start, length), length, &state);
    if (!p) continue;
    if (!gfx_grow_array((void **)&jobs, &job_capacity, (uint64_t)job_count + 1, sizeof(PrepassJob), "pre-pass jobs"))
      break;
    jobs[job_count++] = {i, 0, p};
    c.prepass_slot = (int32_t)total;
    total += c.program_vertex_count;
  }
  if (!job_count) return false;
  if (!gfx_ensure_buffer(&f->gpu_prepass, &f->gpu_prepass_capacity,
                         GPU_BUFFER_COMPUTE_STORAGE_WRITE | GPU_BUFFER_GRAPHICS_STORAGE_READ, total * GFX_VOUT_BYTES) ||
      !gpu_begin_compute_pass(cmd, &f->gpu_prepass, 1)) {
    for (uint32_t j = 0; j < job_count; j++) f->commands[jobs[j].command].prepass_slot = -1;
    return false;
  }
  GpuComputePipeline *bound = nullptr;
  int32_t pushed_constants = -1;
  for (uint32_t j = 0; j < job_count; j++) {
    FrameCommand &c = f->commands[jobs[j].command];
    VshDrawBlock d = c.draw;
    d.interp[0] = (int32_t)c.program_vertex_count;
    d.interp[1] = c.prepass_slot;
    d.info[3] = gfx_depth_reversed() ? 1 : 0;
    d.blend_t[0] = 1.0f;
    if (jobs[j].pipeline != bound) {
      bound = jobs[j].pipeline;
      gpu_bind_compute_pipeline(cmd, bound);
      gpu_bind_compute_storage_buffers(cmd, 0, &f->gpu_stream_data, 1);
    }
    gpu_push_compute_uniform(cmd, 0, &d, sizeof d);
    if (c.draw.info[2] != pushed_constants) {
      pushed_constants = c.draw.info[2];
      gpu_push_compute_uniform(cmd, 1, f->constants[pushed_constants], VSH_CONSTANT_UNITS * 16);
    }
    uint32_t groups = (c.program_vertex_count + GFX_VOUT_GROUP - 1) / GFX_VOUT_GROUP;
    gpu_dispatch(cmd, groups, 1, 1);
    if (last_dispatches < 64) last_groups[last_dispatches++] = groups;
  }
  gpu_end_compute_pass(cmd);
  gfx_stats.prepass_vertices += (uint32_t)total;
  gfx_stats.prepass_frames++;
  return true;
}

// ---- test seams ----
void gfx_vout_set_program_key_for_test(uint64_t (*key)(const uint32_t *, uint32_t, int32_t, uint32_t)) {
  test_program_key = key;
}

bool gfx_vout_put_spirv_for_test(uint64_t key, const void *spirv, uint64_t bytes) {
  if (!key || !start_thread()) return false;
  HostMutexHold hold(table.lock);
  ComputeSlot *s = find_slot(key, true);
  if (!s) return false;
  if (s->pipeline) gpu_release_compute_pipeline(gfx_r.device, s->pipeline);
  *s = ComputeSlot{key, SLOT_SPIRV, nullptr, spirv, bytes};
  host_condition_signal(table.work);
  return true;
}

uint32_t gfx_vout_dispatches_for_test(uint32_t *groups, uint32_t max) {
  uint32_t n = last_dispatches < max ? last_dispatches : max;
  memcpy(groups, last_groups, n * sizeof *groups);
  return last_dispatches;
}

void gfx_vout_reset_for_test(void) {
  vout_switch = {false, true, 0};
  last_dispatches = 0;
}
