// Runs NV2A vertex programs on the GPU through the vertex-program shader's compute test form
// (the interpreter with the vertex shader's whole path, one VOut per invocation), for tests and
// benchmarks: program words and stream bytes in two read-only buffers, the outputs in a read-write
// buffer read back afterwards.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gfx/draw_records.h"
#include "gpu/gpu.h"
#include "guest/vsh/vsh.h"

// One vertex's results as the compute forms store them (std430, 96 bytes).
struct VshOut {
  float pos[4];
  float tc[4][4];
  uint32_t d0, d1;  // colour bytes, x (red) in the low byte
  float fog, psize;
};
static_assert(sizeof(VshOut) == 96, "VOut is 96 bytes");

class VshCompute {
 public:
  // The test form's SPIR-V: 2 read-only buffers, 1 read-write, 3 uniform blocks, 64 threads.
  bool init(GpuDevice *device, const void *code, size_t size) {
    dev_ = device;
    GpuComputePipelineDesc d;
    d.code = code;
    d.size = size;
    d.readonly_buffers = 2;
    d.readwrite_buffers = 1;
    d.uniform_buffers = 3;
    d.threads_x = 64;
    pipeline_ = gpu_create_compute_pipeline(dev_, d);
    return pipeline_ != nullptr;
  }
  void release() {
    if (!dev_) return;
    gpu_wait_idle(dev_);
    release_buffers();
    gpu_release_compute_pipeline(dev_, pipeline_);
    pipeline_ = nullptr;
  }
  // Uploads the program words and the stream bytes (with 8 zero bytes after them) and makes room
  // for `vertices` outputs, rounded up to whole work groups.
  bool load(const VshGpuInstruction *words, uint32_t count, const void *streams, uint32_t stream_bytes,
            uint32_t vertices) {
    release_buffers();
    groups_ = (vertices + 63) / 64;
    uint32_t prog_bytes = count * (uint32_t)sizeof(VshGpuInstruction);
    if (!prog_bytes) prog_bytes = sizeof(VshGpuInstruction);
    uint32_t blob_bytes = (stream_bytes + 8 + 3) & ~3u;
    std::vector<uint8_t> blob(blob_bytes, 0), prog(prog_bytes, 0);
    if (stream_bytes) memcpy(blob.data(), streams, stream_bytes);
    if (count) memcpy(prog.data(), words, count * sizeof(VshGpuInstruction));
    blob_ = upload(blob.data(), blob_bytes);
    prog_ = upload(prog.data(), prog_bytes);
    out_bytes_ = groups_ * 64 * (uint32_t)sizeof(VshOut);
    out_ = gpu_create_buffer(dev_, GPU_BUFFER_COMPUTE_STORAGE_WRITE, out_bytes_ ? out_bytes_ : 96);
    return blob_ && prog_ && out_;
  }
  // One run over the loaded vertices with this draw block and constants (kp: the partner's); waits.
  bool dispatch(const VshDrawBlock &draw, const float kc[192][4], const float kp[192][4]) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev_);
    if (!cmd) return false;
    gpu_push_compute_uniform(cmd, 0, &draw, sizeof draw);
    gpu_push_compute_uniform(cmd, 1, kc, 192 * 16);
    gpu_push_compute_uniform(cmd, 2, kp, 192 * 16);
    if (!gpu_begin_compute_pass(cmd, &out_, 1)) return false;
    gpu_bind_compute_pipeline(cmd, pipeline_);
    GpuBuffer *ro[2] = {blob_, prog_};
    gpu_bind_compute_storage_buffers(cmd, 0, ro, 2);
    gpu_dispatch(cmd, groups_, 1, 1);
    gpu_end_compute_pass(cmd);
    return finish(cmd);
  }
  // The outputs of the last run, one per loaded vertex.
  std::vector<VshOut> read(uint32_t vertices) {
    std::vector<VshOut> out(vertices);
    GpuTransferBuffer *tb = gpu_create_transfer_buffer(dev_, GPU_TRANSFER_DOWNLOAD, out_bytes_);
    GpuCommandBuffer *cmd = tb ? gpu_acquire_command_buffer(dev_) : nullptr;
    if (!cmd) return {};
    gpu_begin_copy_pass(cmd);
    gpu_download_buffer(cmd, out_, 0, tb, 0, out_bytes_);
    gpu_end_copy_pass(cmd);
    if (finish(cmd)) memcpy(out.data(), gpu_map_transfer_buffer(dev_, tb), vertices * sizeof(VshOut));
    else out.clear();
    gpu_release_transfer_buffer(dev_, tb);
    return out;
  }

 private:
  GpuBuffer *upload(const void *data, uint32_t size) {
    GpuBuffer *b = gpu_create_buffer(dev_, GPU_BUFFER_COMPUTE_STORAGE_READ, size);
    GpuTransferBuffer *tb = gpu_create_transfer_buffer(dev_, GPU_TRANSFER_UPLOAD, size);
    GpuCommandBuffer *cmd = b && tb ? gpu_acquire_command_buffer(dev_) : nullptr;
    bool ok = cmd != nullptr;
    if (ok) {
      memcpy(gpu_map_transfer_buffer(dev_, tb), data, size);
      gpu_unmap_transfer_buffer(dev_, tb);
      gpu_begin_copy_pass(cmd);
      gpu_upload_to_buffer(cmd, tb, 0, b, 0, size);
      gpu_end_copy_pass(cmd);
      ok = finish(cmd);
    }
    gpu_release_transfer_buffer(dev_, tb);
    if (!ok) {
      gpu_release_buffer(dev_, b);
      return nullptr;
    }
    return b;
  }
  bool finish(GpuCommandBuffer *cmd) {
    GpuFence *f = gpu_submit_fence(cmd);
    bool ok = f && gpu_fence_wait(dev_, true, &f, 1);
    gpu_fence_release(dev_, f);
    return ok;
  }
  void release_buffers() {
    for (GpuBuffer **b : {&blob_, &prog_, &out_}) {
      gpu_release_buffer(dev_, *b);
      *b = nullptr;
    }
  }

  GpuDevice *dev_ = nullptr;
  GpuComputePipeline *pipeline_ = nullptr;
  GpuBuffer *blob_ = nullptr, *prog_ = nullptr, *out_ = nullptr;
  uint32_t groups_ = 0, out_bytes_ = 0;
};
