// The background pipeline builders: a job queue (urgent jobs first, at most two program jobs in
// the builders' hands at once) served by low-priority `pipelines` threads, and the collection of
// their results into the pipeline table on the main thread.
#include "gfx/pipeline_queue.h"

#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>

#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "host/clock.h"
#include "host/thread.h"

std::atomic<uint32_t> gfx_pipeline_building_stamp;

static struct {
  HostMutex *lock;
  HostCondition *wake;
  HostCondition *idle;  // broadcast when the last job in a builder's hands is done
  PipelineJob *jobs;  // urgent jobs at the front, the others in queueing order
  uint32_t job_count, job_capacity;
  PipelineKey *queued;  // every key queued and not yet collected
  uint32_t queued_count, queued_capacity;
  PipelineJob *done;
  uint32_t done_count, done_capacity;
  uint32_t program_jobs_building;
  uint32_t jobs_building;  // jobs in the builders' hands
  uint32_t generation;
  uint32_t builders;
  bool start_failed;
  uint32_t slow_lines;
  uint64_t collected, background_ns;
} q;

static std::atomic<HostMutex *> queue_lock_slot;
static std::atomic<HostCondition *> queue_wake_slot, queue_idle_slot;
static std::atomic<GfxPipelineMaker> test_maker;

uint32_t gfx_pipeline_builder_count(int logical_cores) { return logical_cores >= 6 ? 3 : 1; }

void gfx_set_pipeline_maker_for_test(GfxPipelineMaker make) { test_maker.store(make); }

static int find_queued(const PipelineKey &key) {
  for (uint32_t i = 0; i < q.queued_count; i++)
    if (!memcmp(&q.queued[i], &key, sizeof key)) return (int)i;
  return -1;
}

// The first job a builder may take: any while fewer than two program jobs are being built, else
// the first that is not a program job; -1 when there is none.
static int next_job_locked(void) {
  for (uint32_t i = 0; i < q.job_count; i++)
    if (!q.jobs[i].program_job || q.program_jobs_building < GFX_PROGRAM_JOBS_AT_ONCE) return (int)i;
  return -1;
}

static const char *job_kind(const PipelineJob &job) {
  return job.urgent ? "needed" : job.program_job ? "program's" : "fragment setup's";
}

static const char *job_interpreter(const PipelineKey &key) {
  if (key.vertex_path == 1 && !key.program_key) return " (vertex interpreter)";
  if (!key.fragment_key) return " (fragment interpreter)";
  return "";
}

static int pipelines_thread(void *) {
  host_thread_set_priority(host_thread_current(), -2);
  host_mutex_lock(q.lock);
  for (;;) {
    int i = next_job_locked();
    if (i < 0) {
      host_condition_wait(q.wake, q.lock);
      continue;
    }
    PipelineJob job = q.jobs[i];
    memmove(&q.jobs[i], &q.jobs[i + 1], (q.job_count - i - 1) * sizeof(PipelineJob));
    q.job_count--;
    if (job.program_job) q.program_jobs_building++;
    q.jobs_building++;
    host_mutex_unlock(q.lock);

    uint64_t start = host_clock_ns();
    gfx_pipeline_building_stamp.store(gfx_ticks_ms() | 1, std::memory_order_relaxed);
    GfxPipelineMaker make = test_maker.load();
    job.result = make ? make(job.key, job.own_vertex, job.own_fragment)
                      : gfx_make_pipeline(job.key, job.own_vertex, job.own_fragment);
    gfx_pipeline_building_stamp.store(0, std::memory_order_relaxed);
    uint64_t took = host_clock_ns() - start;

    host_mutex_lock(q.lock);
    if (job.program_job) {
      q.program_jobs_building--;
      host_condition_broadcast(q.wake);  // a builder waiting with only program jobs left may take one
    }
    q.background_ns += took;
    if (took > 250000000ull && q.slow_lines < GFX_SLOW_PIPELINE_LINES) {
      q.slow_lines++;
      SDL_Log("gfx: a %s pipeline%s took %.0f ms to make%s (%u more waiting)", job_kind(job),
              job_interpreter(job.key), took / 1e6, job.result ? "" : ", and failed", q.job_count);
    }
    if (gfx_grow_array((void **)&q.done, &q.done_capacity, (uint64_t)q.done_count + 1, sizeof(PipelineJob),
                       "finished pipeline jobs"))
      q.done[q.done_count++] = job;
    else if (job.result)  // cannot be handed over: the key stays queued, as if still being made
      gpu_release_graphics_pipeline(gfx_r.device, job.result);
    if (--q.jobs_building == 0) host_condition_broadcast(q.idle);
  }
}

// Creates the lock and the condition and starts the builders, once; false when not even the
// first builder runs.
static bool refuse_start;  // a test's stand-in for threads that cannot start

static bool start_builders(void) {
  if (q.builders) return true;
  if (q.start_failed) return false;  // tried once: the draws keep their synchronous paths
  q.start_failed = true;
  if (refuse_start) return false;
  q.lock = host_mutex_once(&queue_lock_slot);
  q.wake = host_condition_once(&queue_wake_slot);
  q.idle = host_condition_once(&queue_idle_slot);
  if (!q.lock || !q.wake || !q.idle) return false;
  uint32_t want = gfx_pipeline_builder_count(host_logical_core_count());
  for (uint32_t i = 0; i < want; i++) {
    HostThread *t = host_thread_create("pipelines", pipelines_thread, nullptr);
    if (!t) {
      if (!q.builders) SDL_Log("gfx: no background pipeline builder (%s)", SDL_GetError());
      break;
    }
    host_object_close(t);  // runs for the life of the process
    q.builders++;
  }
  q.start_failed = q.builders == 0;
  return q.builders > 0;
}

static void queue_job(const PipelineKey &key, GpuShader *own_vertex, GpuShader *own_fragment, bool save,
                      bool urgent) {
  if (!start_builders()) return;
  HostMutexHold hold(q.lock);
  if (find_queued(key) >= 0) return;
  if (!gfx_grow_array((void **)&q.queued, &q.queued_capacity, (uint64_t)q.queued_count + 1, sizeof(PipelineKey),
                      "queued pipeline keys") ||
      !gfx_grow_array((void **)&q.jobs, &q.job_capacity, (uint64_t)q.job_count + 1, sizeof(PipelineJob),
                      "pipeline jobs"))
    return;
  q.queued[q.queued_count++] = key;
  PipelineJob job;
  memset(&job, 0, sizeof job);
  job.key = key;
  job.own_vertex = own_vertex;
  job.own_fragment = own_fragment;
  job.generation = q.generation;
  job.save = save;
  job.urgent = urgent || (!own_vertex && !own_fragment);
  job.program_job = own_vertex != nullptr;
  if (job.urgent) {  // the newest urgent job first: its draws are the ones waiting now
    memmove(&q.jobs[1], &q.jobs[0], q.job_count * sizeof(PipelineJob));
    q.jobs[0] = job;
  } else {
    q.jobs[q.job_count] = job;
  }
  q.job_count++;
  host_condition_signal(q.wake);
}

void gfx_queue_pipeline(const PipelineKey &key, GpuShader *own_vertex, GpuShader *own_fragment, bool save) {
  queue_job(key, own_vertex, own_fragment, save, false);
}

void gfx_queue_pipeline_urgent(const PipelineKey &key, GpuShader *own_vertex, GpuShader *own_fragment) {
  queue_job(key, own_vertex, own_fragment, true, true);
}

void gfx_queue_interpreter_pipeline(const PipelineKey &key) { queue_job(key, nullptr, nullptr, true, false); }

void gfx_collect_pipelines(void) {
  if (!q.builders) return;
  HostMutexHold hold(q.lock);
  for (uint32_t i = 0; i < q.done_count; i++) {
    PipelineJob &job = q.done[i];
    int at = find_queued(job.key);
    if (at >= 0) q.queued[at] = q.queued[--q.queued_count];
    bool current = job.generation == q.generation;
    if (job.result) {
      if (!current || gfx_find_pipeline(job.key)) {
        gpu_release_graphics_pipeline(gfx_r.device, job.result);
      } else if (gfx_add_pipeline(job.key, job.result, job.save)) {
        q.collected++;
        gfx_stats.background_made++;
      }
    } else if (current) {
      gfx_pipeline_failed(job.key, true);
    }
  }
  q.done_count = 0;
  gfx_stats.background_ns += q.background_ns;
  q.background_ns = 0;
}

void gfx_pipeline_queue_new_generation(void) {
  if (!q.builders) return;
  HostMutexHold hold(q.lock);
  q.generation++;
  q.queued_count = 0;
}

uint32_t gfx_pipeline_builders_started(void) { return q.builders; }
bool gfx_pipeline_builders_failed(void) { return q.start_failed && !q.builders; }

uint32_t gfx_pipeline_jobs_outstanding(void) {
  if (!q.builders) return 0;
  HostMutexHold hold(q.lock);
  return q.queued_count;
}

void gfx_pipeline_queue_drain(void) {
  if (!q.builders) return;
  HostMutexHold hold(q.lock);
  q.job_count = 0;
  while (q.jobs_building) host_condition_wait(q.idle, q.lock);
  for (uint32_t i = 0; i < q.done_count; i++)
    if (q.done[i].result) gpu_release_graphics_pipeline(gfx_r.device, q.done[i].result);
  q.done_count = q.queued_count = 0;
  q.generation++;
}

void gfx_pipeline_builders_refuse_for_test(bool refuse) {
  refuse_start = refuse;
  if (!q.builders) q.start_failed = false;
}

void gfx_pipeline_queue_reset_for_test(void) {
  if (!q.builders) return;
  gfx_pipeline_queue_drain();
  HostMutexHold hold(q.lock);
  q.job_count = q.queued_count = q.done_count = 0;
  q.program_jobs_building = 0;
  q.generation++;
  q.slow_lines = 0;
  q.collected = q.background_ns = 0;
}
