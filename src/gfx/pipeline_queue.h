// Pipelines made off the frame: a queue of jobs served by low-priority `pipelines` threads, whose
// results the main thread collects once per replayed frame into the pipeline table; and the two
// disk caches that make a run's pipelines again at the next start (`pipelines.bin`, the keys; and
// `pipelines.vkcache`, the driver's own cache).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gfx/pipelines.h"

struct PipelineJob {
  PipelineKey key;
  GpuShader *own_vertex;    // null: the vertex path's interpreter
  GpuShader *own_fragment;  // null: the fragment interpreter
  GpuGraphicsPipeline *result;  // null until made, and when creation failed
  uint32_t generation;      // of the pipeline table when queued
  uint8_t save;             // append the key to pipelines.bin when collected
  uint8_t urgent;           // draws wait for it: built before the others
  uint8_t program_job;      // an own vertex shader is given
};
static_assert(sizeof(PipelineJob) == 88, "a pipeline job is 88 bytes");

enum : uint32_t { GFX_PROGRAM_JOBS_AT_ONCE = 2, GFX_SLOW_PIPELINE_LINES = 300 };

// ---- the queue ----
// Queues a job unless the key is queued and not yet collected. Jobs without own shaders are urgent.
void gfx_queue_pipeline(const PipelineKey &key, GpuShader *own_vertex, GpuShader *own_fragment, bool save);
void gfx_queue_pipeline_urgent(const PipelineKey &key, GpuShader *own_vertex, GpuShader *own_fragment);
void gfx_queue_interpreter_pipeline(const PipelineKey &key);
// Main thread, once per replayed frame: finished jobs of the current generation enter the table;
// failed ones enter the failed-key list; those of an older table are released.
void gfx_collect_pipelines(void);
// The pipeline table was rebuilt: jobs queued before it are dropped when collected, and every key
// may be queued again.
void gfx_pipeline_queue_new_generation(void);
// Drops the jobs not started, waits for those in the builders' hands and releases every finished
// pipeline: nothing of the queue refers to the device or to a shader after it.
void gfx_pipeline_queue_drain(void);
uint32_t gfx_pipeline_builder_count(int logical_cores);  // 1, or 3 from 6 cores up
uint32_t gfx_pipeline_builders_started(void);             // 0 before the first job
bool gfx_pipeline_builders_failed(void);                  // tried and none could start
uint32_t gfx_pipeline_jobs_outstanding(void);             // queued and not yet collected
// (ticks in ms | 1) while a builder makes a pipeline, 0 otherwise (for the statistics).
extern std::atomic<uint32_t> gfx_pipeline_building_stamp;

// The builders' make function (null: gfx_make_pipeline); a test's own needs no GPU.
typedef GpuGraphicsPipeline *(*GfxPipelineMaker)(const PipelineKey &key, GpuShader *own_vertex,
                                                 GpuShader *own_fragment);
void gfx_set_pipeline_maker_for_test(GfxPipelineMaker make);
// Empties the lists and the counters (the builders keep running); no job may be in a builder's hands.
void gfx_pipeline_queue_reset_for_test(void);
// While refused, builders that have not started yet fail to start; false lets them start again.
void gfx_pipeline_builders_refuse_for_test(bool refuse);

// ---- the disk caches ----
void gfx_pipelines_bin_path(char *out, size_t size);  // "" without a data folder
void gfx_vkcache_path(char *out, size_t size);        // "" without a data folder
void gfx_save_pipeline_key(const PipelineKey &key);   // main thread; appends one key
// Makes the keys of pipelines.bin again (graphics start, and after a rebuild of the table), then
// rewrites the file with the keys still valid in this build when any were dropped.
void gfx_load_pipelines_bin(void);
bool gfx_pipelines_replaying(void);  // inside gfx_load_pipelines_bin
void gfx_vkcache_load(void);           // graphics start, before any pipeline is made
void gfx_vkcache_save_if_due(void);    // once per replayed frame: a save after 3 s without a new pipeline
void gfx_vkcache_save(void);           // the saver's body (thread `vkcache`)
bool gfx_vkcache_loaded(void);
bool gfx_vkcache_save_running(void);
// Made count and time of the last made pipeline, as the saver reads them (main thread).
void gfx_note_pipeline_made(uint64_t now_ns);
// Waits for a running save, then forgets the loaded flag, the counts and the saver's state.
void gfx_pipeline_caches_reset_for_test(void);
