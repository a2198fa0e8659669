// Shaders, descriptor-set and pipeline layouts, the render-pass and framebuffer caches, and
// graphics and compute pipelines.
#include <algorithm>

#include "gpu/gpu_internal.h"

// ---------------------------------------------------------------- shaders

static bool make_module(GpuDevice *dev, const void *code, size_t size, VkShaderModule *out) {
  // Vulkan takes SPIR-V as 32-bit words and wants the byte count to be a multiple of four, so a
  // 1022-byte blob (remainder 2) is turned away here. The test also guarantees that the four bytes
  // read next exist.
  if (!code || size == 0 || size % 4) return gpu_fail("SPIR-V of %zu bytes", size);
  uint32_t magic;
  // Copying the first word out avoids reading through a cast pointer. Code in the opposite byte
  // order would read as 0x03022307 and fail the comparison.
  std::memcpy(&magic, code, 4);
  if (magic != 0x07230203) return gpu_fail("not SPIR-V (magic 0x%08x)", magic);
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = size;
  ci.pCode = static_cast<const uint32_t *>(code);
  VkResult r = vkCreateShaderModule(dev->device, &ci, nullptr, out);
  // gpu_vk_fail runs only when the call did not succeed, and its result then becomes the return
  // value.
  return r == VK_SUCCESS || gpu_vk_fail("vkCreateShaderModule", r);
}

// Every limit is tested before anything is allocated, so the early returns have nothing to undo.
// The counts are taken from the descriptor, not read out of the SPIR-V, and later decide the set
// layouts of each pipeline using this shader, so they must agree with the code.
GpuShader *gpu_create_shader(GpuDevice *dev, const GpuShaderDesc &d) {
  if (!dev) return nullptr;
  // The comma reports the error first and then yields the null pointer, which lets a failure be
  // logged and returned in one statement.
  if (d.stage == GPU_STAGE_COMPUTE) return gpu_fail("compute shaders are made as compute pipelines"), nullptr;
  if (d.storage_textures) return gpu_fail("storage textures are not supported"), nullptr;
  if (d.samplers > kGpuMaxSamplers || d.storage_buffers > kGpuMaxStorageBuffers || d.uniform_buffers > kGpuUniformSlots)
    return gpu_fail("too many shader resources (%u samplers, %u storage buffers, %u uniform blocks)", d.samplers,
                    d.storage_buffers, d.uniform_buffers),
           nullptr;
  GpuShader *s = new GpuShader;
  if (!make_module(dev, d.code, d.size, &s->module)) {
    delete s;
    return nullptr;
  }
  s->stage = d.stage;
  // A null entry name means "main". Pipeline creation later reads the name from here.
  s->entry = d.entry ? d.entry : "main";
  s->samplers = d.samplers;
  s->storage_buffers = d.storage_buffers;
  s->uniform_buffers = d.uniform_buffers;
  return s;
}

// The module is destroyed at once, unlike pipelines, which go through gpu_release_later. Vulkan
// needs a module only while a pipeline is being created from it, so finished pipelines keep
// working, but no creation using this shader may still be running.
void gpu_release_shader(GpuDevice *dev, GpuShader *sh) {
  if (!dev || !sh) return;
  vkDestroyShaderModule(dev->device, sh->module, nullptr);
  delete sh;
}

// ---------------------------------------------------------------- layouts

// Looks a key up in one of the device's caches (cache_lock held), making and keeping the object
// when it is missing; null when making it fails.
template <typename Map, typename Make>
static typename Map::mapped_type cached(Map &map, const typename Map::key_type &key, Make make) {
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  // make() runs with cache_lock held, so two threads asking for the same key cannot both create
  // it. It must not call another getter that takes cache_lock, because std::mutex is not
  // recursive.
  typename Map::mapped_type made = make();
  // A failed creation is not stored, so the next request for the same key tries again.
  if (made) map[key] = made;
  return made;
}

// Bindings are numbered in one run across the types: samplers, storage textures, storage buffers,
// then uniforms. With 2 samplers and 1 storage buffer, the samplers get bindings 0 and 1 and the
// buffer gets 2. Shaders and descriptor writes must follow this numbering. All counts may be zero,
// which gives a valid layout without bindings.
VkDescriptorSetLayout gpu_set_layout(GpuDevice *dev, const GpuSetCounts &c) {
  std::lock_guard<std::mutex> lock(dev->cache_lock);
  return cached(dev->set_layouts, c, [&]() -> VkDescriptorSetLayout {
    std::vector<VkDescriptorSetLayoutBinding> b;
    auto add = [&](uint32_t n, VkDescriptorType type) {
      // The current vector size serves as the binding number, which is what carries the numbering
      // on from one type to the next.
      for (uint32_t i = 0; i < n; i++) b.push_back({(uint32_t)b.size(), type, 1, c.stage, nullptr});
    };
    add(c.samplers, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
    add(c.storage_textures, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
    add(c.storage_buffers, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    // Dynamic uniform buffers take their offset when the set is bound, so one set can be bound
    // again at another offset without being rewritten.
    add(c.uniforms, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.bindingCount = (uint32_t)b.size();
    ci.pBindings = b.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkResult r = vkCreateDescriptorSetLayout(dev->device, &ci, nullptr, &layout);
    if (r != VK_SUCCESS) gpu_vk_fail("vkCreateDescriptorSetLayout", r);
    return layout;
  });
}

// The key is the ordered list of set layout handles. Since gpu_set_layout returns the same handle
// for equal counts, pipelines with equal resource counts end up sharing one pipeline layout. The
// key copies the handles, so the caller's array need only last for this call.
VkPipelineLayout gpu_pipeline_layout(GpuDevice *dev, const VkDescriptorSetLayout *sets, uint32_t n) {
  std::lock_guard<std::mutex> lock(dev->cache_lock);
  return cached(dev->pipeline_layouts, std::vector<VkDescriptorSetLayout>(sets, sets + n), [&] {
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = n;
    ci.pSetLayouts = sets;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkResult r = vkCreatePipelineLayout(dev->device, &ci, nullptr, &layout);
    if (r != VK_SUCCESS) gpu_vk_fail("vkCreatePipelineLayout", r);
    return layout;
  });
}

// ---------------------------------------------------------------- render passes and framebuffers

static const VkAttachmentLoadOp kLoadOps[] = {VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                              VK_ATTACHMENT_LOAD_OP_DONT_CARE};

// Only the two storing ops keep the attachment's contents. With any other value they may be
// discarded after the pass, even if they were resolved into another image.
static VkAttachmentStoreOp store_op(uint32_t op) {
  return op == GPU_STORE || op == GPU_RESOLVE_AND_STORE ? VK_ATTACHMENT_STORE_OP_STORE
                                                        : VK_ATTACHMENT_STORE_OP_DONT_CARE;
}

// Attachments are packed without gaps in the order color, resolve, depth, and n hands out the
// indices. Color plus depth without resolve gives 0 and 1; with resolve, depth moves to 2.
// gpu_framebuffer packs its views the same way, so the two must change together. The load fields
// index kLoadOps directly and must be 0 to 2.
static VkRenderPass create_render_pass(GpuDevice *dev, const GpuRenderPassKey &k) {
  VkAttachmentDescription att[3] = {};
  VkAttachmentReference color_ref{}, resolve_ref{}, depth_ref{};
  uint32_t n = 0;
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  if (k.color != VK_FORMAT_UNDEFINED) {
    // The initial and final layouts are the same, so the pass returns the image in the layout it
    // was given in. Any change to the attachment layout happens inside the pass.
    att[n] = {0, k.color, (VkSampleCountFlagBits)k.samples, kLoadOps[k.color_load], store_op(k.color_store),
              VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, k.color_layout, k.color_layout};
    color_ref = {n++, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &color_ref;
    // A resolve target counts only alongside a color target. It is single-sampled, its old
    // contents are not loaded, and its result is stored whatever color_store says.
    if (k.resolve != VK_FORMAT_UNDEFINED) {
      att[n] = {0, k.resolve, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE,
                VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, k.resolve_layout, k.resolve_layout};
      resolve_ref = {n++, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
      sub.pResolveAttachments = &resolve_ref;
    }
  }
  if (k.depth != VK_FORMAT_UNDEFINED) {
    // Depth and stencil have their own load and store ops, so one can be cleared while the other
    // is kept.
    att[n] = {0, k.depth, (VkSampleCountFlagBits)k.samples, kLoadOps[k.depth_load], store_op(k.depth_store),
              kLoadOps[k.stencil_load], store_op(k.stencil_store), k.depth_layout, k.depth_layout};
    depth_ref = {n++, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    sub.pDepthStencilAttachment = &depth_ref;
  }
  // The pass boundary is a full barrier against everything before and after it on the queue.
  VkAccessFlags all = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  // The first entry makes earlier writes visible to the pass, the second makes the pass's writes
  // visible to later commands. Source access lists writes only, since reads leave nothing to
  // flush. The flags stay 0 rather than by-region, so later work may read any pixel, not just the
  // one it covers.
  VkSubpassDependency deps[2] = {
      {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
       VK_ACCESS_MEMORY_WRITE_BIT, all, 0},
      {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
       VK_ACCESS_MEMORY_WRITE_BIT, all, 0},
  };
  VkRenderPassCreateInfo ci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  ci.attachmentCount = n;
  ci.pAttachments = att;
  ci.subpassCount = 1;
  ci.pSubpasses = &sub;
  ci.dependencyCount = 2;
  ci.pDependencies = deps;
  VkRenderPass rp = VK_NULL_HANDLE;
  VkResult r = vkCreateRenderPass(dev->device, &ci, nullptr, &rp);
  if (r != VK_SUCCESS) gpu_vk_fail("vkCreateRenderPass", r);
  return rp;
}

// The returned pass belongs to the cache, and callers must not destroy it. Load ops, store ops and
// layouts are part of the key, so passes differing only in those are separate objects.
VkRenderPass gpu_render_pass(GpuDevice *dev, const GpuRenderPassKey &key) {
  std::lock_guard<std::mutex> lock(dev->cache_lock);
  return cached(dev->render_passes, key, [&] { return create_render_pass(dev, key); });
}

VkFramebuffer gpu_framebuffer(GpuDevice *dev, const GpuFramebufferKey &key) {
  std::lock_guard<std::mutex> lock(dev->cache_lock);
  return cached(dev->framebuffers, key, [&] {
    VkImageView views[3];
    uint32_t n = 0;
    // Empty slots are skipped to match the packing in create_render_pass: views {color, null,
    // depth} become attachments 0 and 1. The key must therefore list its views as color, resolve,
    // depth, and fill exactly the slots that key.pass has attachments for.
    for (VkImageView v : key.views)
      if (v) views[n++] = v;
    VkFramebufferCreateInfo ci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    ci.renderPass = key.pass;
    ci.attachmentCount = n;
    ci.pAttachments = views;
    ci.width = key.width;
    ci.height = key.height;
    ci.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    VkResult r = vkCreateFramebuffer(dev->device, &ci, nullptr, &fb);
    if (r != VK_SUCCESS) gpu_vk_fail("vkCreateFramebuffer", r);
    return fb;
  });
}

// Called when a view is destroyed, which happens only once no unfinished command buffer uses it.
void gpu_evict_framebuffers(GpuDevice *dev, VkImageView view) {
  // Entries have to go along with the view, because a driver may give a later view the same handle
  // value, and a stale key would then match it.
  std::lock_guard<std::mutex> lock(dev->cache_lock);
  for (auto it = dev->framebuffers.begin(); it != dev->framebuffers.end();) {
    const GpuFramebufferKey &k = it->first;
    // The view must not be null, as null equals every unused slot and would evict framebuffers
    // that have nothing to do with the caller.
    if (k.views[0] == view || k.views[1] == view || k.views[2] == view) {
      vkDestroyFramebuffer(dev->device, it->second, nullptr);
      // erase returns the next entry, so the iterator advances by hand only in the other branch.
      // The reference k dies with the entry and must not be used after this.
      it = dev->framebuffers.erase(it);
    } else {
      ++it;
    }
  }
}

// The device must have finished all work using these objects. Framebuffers go before the render
// passes they were made with, and pipeline layouts before their set layouts. Clearing the maps
// leaves no dead handles to be found, but pipelines still holding a layout from here must not be
// used afterwards.
void gpu_destroy_caches(GpuDevice *dev) {
  std::lock_guard<std::mutex> lock(dev->cache_lock);
  for (auto &kv : dev->framebuffers) vkDestroyFramebuffer(dev->device, kv.second, nullptr);
  for (auto &kv : dev->render_passes) vkDestroyRenderPass(dev->device, kv.second, nullptr);
  for (auto &kv : dev->pipeline_layouts) vkDestroyPipelineLayout(dev->device, kv.second, nullptr);
  for (auto &kv : dev->set_layouts) vkDestroyDescriptorSetLayout(dev->device, kv.second, nullptr);
  dev->framebuffers.clear();
  dev->render_passes.clear();
  dev->pipeline_layouts.clear();
  dev->set_layouts.clear();
}

// ---------------------------------------------------------------- state tables

static const VkFormat kVertexFormats[] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                                          VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM};
// The state tables are indexed by the values in the pipeline descriptor, so the order of entries
// is the mapping: topology 2 gives a line list. Reordering a table silently changes what callers
// get.
static const VkPrimitiveTopology kTopologies[] = {
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
    VK_PRIMITIVE_TOPOLOGY_POINT_LIST};
static const VkCullModeFlags kCullModes[] = {VK_CULL_MODE_NONE, VK_CULL_MODE_FRONT_BIT, VK_CULL_MODE_BACK_BIT};
// Eight entries, for values 0 to 7; stencil_state relies on that count.
static const VkStencilOp kStencilOps[] = {
    VK_STENCIL_OP_KEEP, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_INCREMENT_AND_CLAMP,
    VK_STENCIL_OP_DECREMENT_AND_CLAMP, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_INCREMENT_AND_WRAP,
    VK_STENCIL_OP_DECREMENT_AND_WRAP};
// Values 6 and 7 give source alpha and one minus source alpha, the usual pair for alpha blending.
static const VkBlendFactor kBlendFactors[] = {
    VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE};
static const VkBlendOp kBlendOps[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                                      VK_BLEND_OP_MIN, VK_BLEND_OP_MAX};

// N is deduced from the array itself, so adding an entry to a table widens its range check without
// further edits.
template <typename T, size_t N>
static bool in_table(const T (&)[N], uint32_t v) { return v < N; }

// Bad values are folded rather than reported: an op above 7 becomes KEEP, and compare keeps its
// low three bits, so 9 becomes 1, VK_COMPARE_OP_LESS. The trailing 0 is the reference value, which
// is ignored because the pipeline makes it dynamic.
static VkStencilOpState stencil_state(const GpuStencilState &s, uint8_t compare_mask, uint8_t write_mask) {
  auto op = [](uint32_t v) { return kStencilOps[v > 7 ? 0 : v]; };
  return {op(s.fail), op(s.pass), op(s.depth_fail), (VkCompareOp)(s.compare & 7), compare_mask, write_mask, 0};
}

// Must pass before a pipeline is built: creation uses topology, cull and vertex formats as table
// indices, and dereferences the shaders and format infos, without checking again.
static bool check_pipeline_desc(GpuDevice *dev, const GpuGraphicsPipelineDesc &d) {
  if (!d.vertex || !d.fragment) return gpu_fail("a graphics pipeline needs a vertex and a fragment shader");
  if (d.vertex->stage != GPU_STAGE_VERTEX || d.fragment->stage != GPU_STAGE_FRAGMENT)
    return gpu_fail("shader stages do not match their slots");
  if (!in_table(kTopologies, d.topology) || !in_table(kCullModes, d.cull) || d.depth_compare > 7)
    return gpu_fail("pipeline state out of range");
  if (d.has_color_target && (!in_table(kBlendFactors, d.color.src_color) || !in_table(kBlendFactors, d.color.dst_color) ||
                             !in_table(kBlendFactors, d.color.src_alpha) || !in_table(kBlendFactors, d.color.dst_alpha) ||
                             !in_table(kBlendOps, d.color.color_op) || !in_table(kBlendOps, d.color.alpha_op)))
    return gpu_fail("blend state out of range");
  for (uint32_t i = 0; i < d.attribute_count; i++)
    if (!in_table(kVertexFormats, d.attributes[i].format)) return gpu_fail("vertex format out of range");
  // Turning depth clipping off is done by turning depth clamping on, which Vulkan allows only if
  // that feature was enabled on the device.
  if (!d.depth_clip && !dev->info.depth_clamp) return gpu_fail("the device was made without depth clamping");
  if (!d.has_color_target && !d.has_depth_target) return gpu_fail("a graphics pipeline needs a target");
  // These stay null for an absent target, so the test below looks at a format only when its target
  // is in use. A color target must be neither a depth nor a compressed format, and a depth target
  // must be a depth format.
  const GpuFormatInfo *cf = d.has_color_target ? gpu_format_info(d.color.format) : nullptr;
  const GpuFormatInfo *df = d.has_depth_target ? gpu_format_info(d.depth_format) : nullptr;
  if ((d.has_color_target && (!cf || cf->depth || cf->compressed)) || (d.has_depth_target && (!df || !df->depth)))
    return gpu_fail("target formats do not fit their targets");
  return true;
}

// ---------------------------------------------------------------- graphics pipelines

GpuGraphicsPipeline *gpu_create_graphics_pipeline(GpuDevice *dev, const GpuGraphicsPipelineDesc &d) {
  if (!dev || !check_pipeline_desc(dev, d)) return nullptr;
  GpuGraphicsPipeline *p = new GpuGraphicsPipeline;
  const GpuShader *sh[2] = {d.vertex, d.fragment};
  const VkShaderStageFlags stages[2] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT};
  // Each stage gets two sets, one for samplers and storage buffers and one for uniforms: sets 0
  // and 1 for the vertex shader, 2 and 3 for the fragment shader. Shaders must declare their
  // resources in these sets.
  for (int s = 0; s < 2; s++) {
    p->counts[s * 2] = {sh[s]->samplers, 0, sh[s]->storage_buffers, 0, stages[s]};
    p->counts[s * 2 + 1] = {0, 0, 0, sh[s]->uniform_buffers, stages[s]};
  }
  // A set without resources still gets an empty layout, which keeps the set numbers fixed. On
  // failure only p is deleted, since the layouts belong to the cache.
  for (int i = 0; i < 4; i++)
    if (!(p->sets[i] = gpu_set_layout(dev, p->counts[i]))) return delete p, nullptr;
  p->layout = gpu_pipeline_layout(dev, p->sets, 4);
  if (!p->layout) return delete p, nullptr;

  // This pass only describes what the pipeline must be compatible with. Vulkan ignores load and
  // store ops, layouts and, with a single subpass, resolve references when comparing passes, so
  // one pipeline serves all such variants. Formats and sample count must match the pass it is
  // drawn in.
  GpuRenderPassKey rk;
  rk.samples = d.samples;
  if (d.has_color_target) {
    rk.color = gpu_format_info(d.color.format)->vk;
    rk.color_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  }
  if (d.has_depth_target) {
    rk.depth = gpu_format_info(d.depth_format)->vk;
    rk.depth_layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  }
  VkRenderPass rp = gpu_render_pass(dev, rk);
  if (!rp) return delete p, nullptr;

  VkPipelineShaderStageCreateInfo st[2] = {};
  for (int s = 0; s < 2; s++) {
    st[s] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    st[s].stage = (VkShaderStageFlagBits)stages[s];
    st[s].module = sh[s]->module;
    st[s].pName = sh[s]->entry.c_str();
  }
  // The slot number doubles as the Vulkan binding number, and attributes name their buffer by it,
  // so each attribute's slot needs an entry among the vertex buffers. Both lists may be empty, for
  // shaders that make up their own vertices.
  std::vector<VkVertexInputBindingDescription> vb(d.vertex_buffer_count);
  for (uint32_t i = 0; i < d.vertex_buffer_count; i++)
    vb[i] = {d.vertex_buffers[i].slot, d.vertex_buffers[i].pitch,
             d.vertex_buffers[i].per_instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
  std::vector<VkVertexInputAttributeDescription> va(d.attribute_count);
  for (uint32_t i = 0; i < d.attribute_count; i++)
    va[i] = {d.attributes[i].location, d.attributes[i].slot, kVertexFormats[d.attributes[i].format],
             d.attributes[i].offset};
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = (uint32_t)vb.size();
  vi.pVertexBindingDescriptions = vb.data();
  vi.vertexAttributeDescriptionCount = (uint32_t)va.size();
  vi.pVertexAttributeDescriptions = va.data();
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = kTopologies[d.topology];
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are fixed here; the rectangles themselves are dynamic state.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.depthClampEnable = !d.depth_clip;
  rs.polygonMode = d.fill == GPU_FILL_LINE ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
  rs.cullMode = kCullModes[d.cull];
  rs.frontFace = d.front_face == GPU_FRONT_CW ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.depthBiasEnable = d.depth_bias;
  rs.depthBiasConstantFactor = d.depth_bias_constant;
  rs.depthBiasClamp = d.depth_bias_clamp;
  rs.depthBiasSlopeFactor = d.depth_bias_slope;
  // Line width is not dynamic here, and 1 is the one value that needs no device feature.
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = (VkSampleCountFlagBits)d.samples;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthTestEnable = d.depth_test;
  // Depth is written only while the test is on. To write without rejecting anything, enable the
  // test with the compare op that always passes, value 7.
  ds.depthWriteEnable = d.depth_test && d.depth_write;
  ds.depthCompareOp = (VkCompareOp)d.depth_compare;
  ds.stencilTestEnable = d.stencil_test;
  ds.front = stencil_state(d.stencil_front, d.stencil_compare_mask, d.stencil_write_mask);
  ds.back = stencil_state(d.stencil_back, d.stencil_compare_mask, d.stencil_write_mask);
  ds.maxDepthBounds = 1;
  VkPipelineColorBlendAttachmentState cb{};
  cb.blendEnable = d.color.blend;
  cb.srcColorBlendFactor = kBlendFactors[d.color.src_color];
  cb.dstColorBlendFactor = kBlendFactors[d.color.dst_color];
  cb.colorBlendOp = kBlendOps[d.color.color_op];
  cb.srcAlphaBlendFactor = kBlendFactors[d.color.src_alpha];
  cb.dstAlphaBlendFactor = kBlendFactors[d.color.dst_alpha];
  cb.alphaBlendOp = kBlendOps[d.color.alpha_op];
  // Without use_write_mask all four channels are written, so a zeroed descriptor does not mask out
  // its output. With it, the low four bits count: 0x13 becomes 0x3, red and green, and 0 writes
  // nothing.
  cb.colorWriteMask = d.color.use_write_mask ? (d.color.write_mask & 0xF) : 0xF;
  VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  // Must equal the subpass's color attachment count, which is 0 for a depth-only pipeline.
  cbs.attachmentCount = d.has_color_target ? 1 : 0;
  cbs.pAttachments = &cb;
  // The values for these states are not stored in the pipeline. Command recording has to set the
  // viewport and scissor before a draw, as well as the stencil reference and blend constants where
  // the pipeline uses them.
  VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                          VK_DYNAMIC_STATE_BLEND_CONSTANTS};
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = 4;
  dy.pDynamicStates = dyn;

  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.stageCount = 2;
  ci.pStages = st;
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &ia;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &rs;
  ci.pMultisampleState = &ms;
  ci.pDepthStencilState = &ds;
  ci.pColorBlendState = &cbs;
  ci.pDynamicState = &dy;
  ci.layout = p->layout;
  ci.renderPass = rp;
  VkResult r;
  {
    // A shared lock lets several threads create pipelines at once, which Vulkan permits on one
    // pipeline cache, while keeping out whoever holds the lock exclusively. The block ends it
    // before the error handling.
    std::shared_lock<std::shared_mutex> lock(dev->pipeline_cache_lock);
    r = vkCreateGraphicsPipelines(dev->device, dev->pipeline_cache, 1, &ci, nullptr, &p->pipeline);
  }
  if (r != VK_SUCCESS) {
    gpu_vk_fail("vkCreateGraphicsPipelines", r);
    delete p;
    return nullptr;
  }
  return p;
}

// Nothing is destroyed here; the tag tells gpu_release_later what kind of object the pointer is. A
// null device or pipeline is ignored.
void gpu_release_graphics_pipeline(GpuDevice *dev, GpuGraphicsPipeline *p) {
  if (dev && p) gpu_release_later(dev, GPU_REL_GRAPHICS, p);
}

// ---------------------------------------------------------------- compute pipelines

GpuComputePipeline *gpu_create_compute_pipeline(GpuDevice *dev, const GpuComputePipelineDesc &d) {
  if (!dev) return nullptr;
  if (d.readonly_buffers > kGpuMaxStorageBuffers || d.readwrite_buffers > kGpuMaxStorageBuffers ||
      d.uniform_buffers > kGpuUniformSlots)
    return gpu_fail("too many compute resources"), nullptr;
  GpuComputePipeline *p = new GpuComputePipeline;
  if (!make_module(dev, d.code, d.size, &p->module)) return delete p, nullptr;
  // Set 0 holds the read-only buffers, set 1 the read-write ones and set 2 the uniforms. Both
  // buffer sets use the same descriptor type, so with equal counts, say 2 and 2, they share one
  // cached layout and differ only in set number.
  p->counts[0] = {0, 0, d.readonly_buffers, 0, VK_SHADER_STAGE_COMPUTE_BIT};
  p->counts[1] = {0, 0, d.readwrite_buffers, 0, VK_SHADER_STAGE_COMPUTE_BIT};
  p->counts[2] = {0, 0, 0, d.uniform_buffers, VK_SHADER_STAGE_COMPUTE_BIT};
  bool ok = true;
  // The loop stops at the first layout that fails, and the later steps are skipped through ok, so
  // all failures from here on meet in one cleanup below.
  for (int i = 0; i < 3 && ok; i++) ok = (p->sets[i] = gpu_set_layout(dev, p->counts[i])) != VK_NULL_HANDLE;
  if (ok) ok = (p->layout = gpu_pipeline_layout(dev, p->sets, 3)) != VK_NULL_HANDLE;
  if (ok) {
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = p->module;
    ci.stage.pName = d.entry ? d.entry : "main";
    ci.layout = p->layout;
    std::shared_lock<std::shared_mutex> lock(dev->pipeline_cache_lock);
    VkResult r = vkCreateComputePipelines(dev->device, dev->pipeline_cache, 1, &ci, nullptr, &p->pipeline);
    ok = r == VK_SUCCESS || gpu_vk_fail("vkCreateComputePipelines", r);
  }
  // Unlike a graphics pipeline, which borrows modules from its shaders, this one made its own
  // module and has to destroy it on failure. The layouts stay with the caches. On success the
  // module remains in p.
  if (!ok) {
    vkDestroyShaderModule(dev->device, p->module, nullptr);
    delete p;
    return nullptr;
  }
  return p;
}

// Released the same way as a graphics pipeline, under its own tag.
void gpu_release_compute_pipeline(GpuDevice *dev, GpuComputePipeline *p) {
  if (dev && p) gpu_release_later(dev, GPU_REL_COMPUTE, p);
}
