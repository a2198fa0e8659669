// Device memory: 64-MiB blocks per memory type, cut into first-fit ranges, so the number of
// Vulkan allocations stays far below maxMemoryAllocationCount; large requests get their own.
#include <algorithm>

#include "gpu/gpu_internal.h"

// Must stay at least as large as kDedicatedAbove: gpu_mem_alloc takes the first range of a fresh
// shared block without checking that it fits.
constexpr VkDeviceSize kBlockSize = 64ull << 20;
constexpr VkDeviceSize kDedicatedAbove = 16ull << 20;

struct GpuMemRange { VkDeviceSize offset, size; };

// Bookkeeping for one VkDeviceMemory, listed in dev->blocks under mem_lock. mapped stays null in a
// block made for device memory, even if its type is host-visible.
struct GpuMemBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint32_t type = 0;
  VkDeviceSize size = 0;
  uint8_t *mapped = nullptr;
  bool dedicated = false;
  std::vector<GpuMemRange> free;  // sorted by offset, neighbours merged
};

// Returns the first type with both need and prefer, else the first with need alone, else -1. Bit i
// of bits admits type i, so 0b0110 lets only types 1 and 2 be tried.
static int find_type(GpuDevice *dev, uint32_t bits, VkMemoryPropertyFlags need, VkMemoryPropertyFlags prefer) {
  int fallback = -1;
  for (uint32_t i = 0; i < dev->mem_props.memoryTypeCount; i++) {
    if (!(bits & (1u << i))) continue;
    VkMemoryPropertyFlags f = dev->mem_props.memoryTypes[i].propertyFlags;
    if ((f & need) != need) continue;
    if ((f & prefer) == prefer) return (int)i;
    if (fallback < 0) fallback = (int)i;
  }
  return fallback;
}

// The caller holds mem_lock, which guards the allocation count, and adds the block to dev->blocks
// itself. On failure the error text is set and no memory is kept.
static GpuMemBlock *new_block(GpuDevice *dev, uint32_t type, VkDeviceSize size, bool host, bool dedicated) {
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = size;
  ai.memoryTypeIndex = type;
  VkDeviceMemory mem;
  VkResult r = vkAllocateMemory(dev->device, &ai, nullptr, &mem);
  if (r != VK_SUCCESS) {
    gpu_vk_fail("vkAllocateMemory", r);
    return nullptr;
  }
  GpuMemBlock *b = new GpuMemBlock;
  b->memory = mem;
  b->type = type;
  b->size = size;
  b->dedicated = dedicated;
  b->free.push_back({0, size});
  if (host) {
    void *p = nullptr;
    // Mapped once for the life of the block: its ranges share one memory object, which Vulkan does
    // not allow to be mapped twice at a time.
    r = vkMapMemory(dev->device, mem, 0, VK_WHOLE_SIZE, 0, &p);
    if (r != VK_SUCCESS) {
      vkFreeMemory(dev->device, mem, nullptr);
      delete b;
      gpu_vk_fail("vkMapMemory", r);
      return nullptr;
    }
    b->mapped = static_cast<uint8_t *>(p);
  }
  dev->allocations++;
  return b;
}

// First fit; the alignment gap and the tail stay free. Taking 256 bytes at align 256 from {100,
// 1000} starts at 256 and leaves {100, 156} and {512, 588}.
static bool take_range(GpuMemBlock *b, VkDeviceSize size, VkDeviceSize align, VkDeviceSize *out) {
  for (size_t i = 0; i < b->free.size(); i++) {
    GpuMemRange &r = b->free[i];
    VkDeviceSize start = gpu_align(r.offset, align);
    if (start + size > r.offset + r.size) continue;
    VkDeviceSize end = start + size, range_end = r.offset + r.size;
    GpuMemRange before{r.offset, start - r.offset}, after{end, range_end - end};
    // Erasing invalidates r, so both leftovers are computed beforehand. Inserting the tail and
    // then the gap at the same index keeps the offsets ascending.
    b->free.erase(b->free.begin() + i);
    if (after.size) b->free.insert(b->free.begin() + i, after);
    if (before.size) b->free.insert(b->free.begin() + i, before);
    *out = start;
    return true;
  }
  return false;
}

// Merging with the next range first keeps i valid for the merge with the previous one. With {0,
// 256} and {512, 256} free, returning {256, 256} gives {256, 512} and then {0, 768}.
static void give_range(GpuMemBlock *b, VkDeviceSize offset, VkDeviceSize size) {
  auto it = std::lower_bound(b->free.begin(), b->free.end(), offset,
                             [](const GpuMemRange &r, VkDeviceSize o) { return r.offset < o; });
  it = b->free.insert(it, {offset, size});
  size_t i = it - b->free.begin();
  if (i + 1 < b->free.size() && b->free[i].offset + b->free[i].size == b->free[i + 1].offset) {
    b->free[i].size += b->free[i + 1].size;
    b->free.erase(b->free.begin() + i + 1);
  }
  if (i > 0 && b->free[i - 1].offset + b->free[i - 1].size == b->free[i].offset) {
    b->free[i - 1].size += b->free[i].size;
    b->free.erase(b->free.begin() + i);
  }
}

bool gpu_mem_alloc(GpuDevice *dev, const VkMemoryRequirements &req, GpuMemKind kind, GpuAllocation *out) {
  VkMemoryPropertyFlags need = 0, prefer = 0;
  switch (kind) {
    case GPU_MEM_DEVICE: prefer = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT; break;
    case GPU_MEM_UPLOAD:
      need = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      break;
    case GPU_MEM_DOWNLOAD:
      need = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      // Only a preference: the CPU reads cached memory much faster, but uncached memory still
      // works.
      prefer = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
      break;
  }
  int type = find_type(dev, req.memoryTypeBits, need, prefer);
  if (type < 0) return gpu_fail("no memory type fits the resource");
  bool host = kind != GPU_MEM_DEVICE;
  // Buffers and optimal images share blocks: every range is aligned to the granularity between them.
  VkDeviceSize align = std::max<VkDeviceSize>(req.alignment, dev->props.limits.bufferImageGranularity);
  // The rounded size is recorded and later given back, so the freed range equals the taken one:
  // 1000 bytes at align 1024 occupy 1024.
  VkDeviceSize size = gpu_align(req.size, align);

  std::lock_guard<std::mutex> lock(dev->mem_lock);
  GpuMemBlock *block = nullptr;
  VkDeviceSize offset = 0;
  if (size > kDedicatedAbove) {
    block = new_block(dev, (uint32_t)type, size, host, true);
    if (!block) return false;
    block->free.clear();
    dev->blocks.push_back(block);
  } else {
    // One memory type can serve both device and host requests, so a block must also match in being
    // mapped or not.
    for (GpuMemBlock *b : dev->blocks)
      if (!b->dedicated && b->type == (uint32_t)type && (b->mapped != nullptr) == host &&
          take_range(b, size, align, &offset)) {
        block = b;
        break;
      }
    if (!block) {
      block = new_block(dev, (uint32_t)type, kBlockSize, host, false);
      if (!block) return false;
      take_range(block, size, align, &offset);
      dev->blocks.push_back(block);
    }
  }
  out->block = block;
  out->memory = block->memory;
  out->offset = offset;
  out->size = size;
  out->mapped = block->mapped ? block->mapped + offset : nullptr;
  return true;
}

static void destroy_block(GpuDevice *dev, GpuMemBlock *b) {
  if (b->mapped) vkUnmapMemory(dev->device, b->memory);
  vkFreeMemory(dev->device, b->memory, nullptr);
  dev->allocations--;
  delete b;
}

// Resetting the record makes a second free of it a no-op. A shared block stays allocated even when
// wholly free, ready for reuse.
void gpu_mem_free(GpuDevice *dev, GpuAllocation &a) {
  if (!a.block) return;
  std::lock_guard<std::mutex> lock(dev->mem_lock);
  GpuMemBlock *b = a.block;
  if (b->dedicated) {
    dev->blocks.erase(std::find(dev->blocks.begin(), dev->blocks.end(), b));
    destroy_block(dev, b);
  } else {
    give_range(b, a.offset, a.size);
  }
  a = GpuAllocation{};
}

// Allocations still held elsewhere keep pointers to deleted blocks afterwards, so they must not
// reach gpu_mem_free any more.
void gpu_mem_destroy_all(GpuDevice *dev) {
  std::lock_guard<std::mutex> lock(dev->mem_lock);
  for (GpuMemBlock *b : dev->blocks) destroy_block(dev, b);
  dev->blocks.clear();
}

uint32_t gpu_memory_allocations(GpuDevice *dev) {
  std::lock_guard<std::mutex> lock(dev->mem_lock);
  return dev->allocations;
}
