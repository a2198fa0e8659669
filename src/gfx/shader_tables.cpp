// The fragment-setup table, the vertex-program table and the program shaders by key.
#include "gfx/shader_tables.h"

#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>

#include "gfx/draw_records.h"
#include "gfx/pipeline_queue.h"
#include "gfx/renderer.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/vsh/vsh.h"

// Turns fragment blocks and guest vertex programs into GPU shaders and caches each result, so that
// repeated draws do not translate again. A fragment block becomes a setup, then a key, then a slot
// holding its shader; a vertex program is found by start and count, and its shader is kept in a
// growing table by key. Translation goes through source, whose answer 0 leaves the entry waiting,
// so callers get null or 0 and ask again with a later draw. A failed slot is final until the
// reset. The tables have no lock, so calls must not overlap.
static const GfxShaderSource real_source = {vsh_spec_program_key, vsh_spec_request_vertex, vsh_spec_request_fragment,
                                            vsh_spec_lookup, gfx_make_shader};
static const GfxShaderSource *source = &real_source;

// Slots and shaders obtained from the former source stay in the tables until
// gfx_shader_tables_reset_for_test empties them.
void gfx_set_shader_source_for_test(const GfxShaderSource *s) { source = s ? s : &real_source; }

// ---- fragment setups ----
struct FragmentSlot {
  uint64_t key;  // 0: empty
  GpuShader *shader;
  int32_t state;  // 0 waiting, 1 made, -1 failed
};
static FragmentSlot fragment_slots[GFX_FRAGMENT_SETUP_SLOTS];
static uint32_t fragment_claimed;
static bool fragment_pending;

// Folds the upper half of the key into the lower: 0x0000000500000003 gives 5 ^ 3 = 6. The mask
// works only while the slot count is a power of two.
static uint32_t fragment_home(uint64_t key) { return (uint32_t)((key >> 32) ^ key) & (GFX_FRAGMENT_SETUP_SLOTS - 1); }

// The key's slot; with claimed given, the empty slot its probe ends at is claimed (null: none).
static FragmentSlot *fragment_slot(uint64_t key, bool *claimed) {
  uint32_t at = fragment_home(key);
  for (uint32_t probe = 0; probe < GFX_FRAGMENT_SETUP_SLOTS; probe++, at = (at + 1) & (GFX_FRAGMENT_SETUP_SLOTS - 1)) {
    FragmentSlot &s = fragment_slots[at];
    if (s.key == key) return &s;
    // Slots are not freed one by one, so the first empty slot proves that the key is absent.
    if (!s.key) {
      if (!claimed || fragment_claimed >= GFX_FRAGMENT_SETUPS_CLAIMED) return nullptr;
      fragment_claimed++;
      s = {key, nullptr, 0};
      *claimed = true;
      return &s;
    }
  }
  return nullptr;
}

GpuShader *gfx_fragment_setup_shader(uint64_t key, const FragmentSetup *setup) {
  bool claimed = false;
  FragmentSlot *s = fragment_slot(key, &claimed);
  if (!s) return nullptr;
  // A finished slot answers with its shader, null after a failure. A waiting slot without a setup
  // also answers null, but one claimed just now goes on, so the source's lookup is tried once for
  // it.
  if (!claimed && (s->state != 0 || !setup)) return s->shader;
  const void *spirv = nullptr;
  uint64_t size = 0;
  int32_t state;
  if (setup)
    state = source->request_fragment(key, *setup, &spirv, &size);
  else
    state = source->lookup(key, &spirv, &size) ? 1 : 0;
  if (state == 0) return nullptr;
  if (state == 1) {
    s->shader = source->make_shader(spirv, (size_t)size, GPU_STAGE_FRAGMENT, 4, 1, 0);
    if (!s->shader) SDL_Log("gfx: fragment setup %016llx: no shader (%s)", (unsigned long long)key, gpu_error());
  }
  // An answer other than 0 or 1, or a shader that could not be made, ends in -1, and the source is
  // not asked for this key again.
  s->state = s->shader ? 1 : -1;
  return s->shader;
}

int32_t gfx_fragment_setup_state(uint64_t key) {
  FragmentSlot *s = fragment_slot(key, nullptr);
  // A key without a slot counts as failed. When the table takes no more claims,
  // gfx_fragment_setup_key thus sees a final answer instead of waiting for one that cannot come.
  return s ? s->state : -1;
}

bool gfx_fragment_setup_pending(void) { return fragment_pending; }

// The last block's final answer: consecutive draws mostly share their setup, and comparing the
// block costs less than building and hashing its setup again.
static struct {
  bool valid, pixel_shader;
  FfFragmentBlock block;
  uint64_t key;
  GpuShader *shader;
} last_setup;

uint64_t gfx_fragment_setup_key(const FfFragmentBlock &block, bool pixel_shader, GpuShader **shader) {
  *shader = nullptr;
  // Cleared first, so that the early returns below also report nothing pending.
  fragment_pending = false;
  if (!vsh_spec_fragments_enabled()) return 0;
  if (last_setup.valid && last_setup.pixel_shader == pixel_shader && !memcmp(&block, &last_setup.block, sizeof block)) {
    *shader = last_setup.shader;
    return last_setup.key;
  }
  FragmentSetup setup;
  vsh_spec_fragment_setup(block, pixel_shader, &setup);
  uint64_t key = vsh_spec_fragment_key(setup);
  GpuShader *s = gfx_fragment_setup_shader(key, &setup);
  *shader = s;
  fragment_pending = !s && gfx_fragment_setup_state(key) == 0;
  // A waiting answer must not be remembered: the next equal block would get null from the shortcut
  // above and the source would not be asked again.
  if (!fragment_pending) {  // made or failed for good
    last_setup.valid = true, last_setup.pixel_shader = pixel_shader;
    last_setup.block = block;
    last_setup.key = s ? key : 0;
    last_setup.shader = s;
  }
  return s ? key : 0;
}

// ---- vertex programs ----
struct ProgramSlot {
  int32_t start;  // in 16-byte units of the program-word store
  uint32_t count;  // instructions; 0: empty
  uint64_t key;
  int32_t state;  // 0 empty, 1 asked, 2 ready, -1 failed
};
static ProgramSlot program_slots[GFX_PROGRAM_SLOTS];
static uint32_t programs_claimed;

static uint32_t program_home(int32_t start) {
  // Only start is hashed, so programs with the same start but different counts share a home and
  // are told apart by the probe. The unsigned product wraps, which is well defined.
  return (uint32_t)((uint32_t)start * (uint32_t)-1615) & (GFX_PROGRAM_SLOTS - 1);
}

static ProgramSlot *program_slot(int32_t start, uint32_t count) {
  uint32_t at = program_home(start);
  for (uint32_t probe = 0; probe < GFX_PROGRAM_SLOTS; probe++, at = (at + 1) & (GFX_PROGRAM_SLOTS - 1)) {
    ProgramSlot &s = program_slots[at];
    // Returns either the match or the empty slot where it belongs; callers tell them apart by
    // state.
    if (s.state == 0 || (s.start == start && s.count == count)) return &s;
  }
  return nullptr;
}

int32_t gfx_program_state(int32_t start, uint32_t count) {
  if (start < 0 || !count) return 0;
  ProgramSlot *s = program_slot(start, count);
  return s ? s->state : 0;
}

uint64_t gfx_program_key(const uint32_t *words, uint32_t word_count, int32_t start, uint32_t count) {
  if (start < 0 || !count) return 0;
  ProgramSlot *s = program_slot(start, count);
  if (!s || s->state == -1) return 0;
  if (s->state == 2) return s->key;
  // An instruction takes two 16-byte units, or 8 words. For start 10 and count 3, (10 + 6) x 4 =
  // 64 words must be present; the 64-bit sum cannot wrap.
  if (!words || ((uint64_t)start + 2ull * count) * 4 > word_count) return 0;
  const VshGpuInstruction *program = (const VshGpuInstruction *)(words + (uint64_t)start * 4);
  // The key is computed once, at the claim, and stays tied to this start and count until the
  // reset.
  if (s->state == 0) {
    if (programs_claimed >= GFX_PROGRAMS_CLAIMED) return 0;  // the draws stay on the interpreter
    programs_claimed++;
    *s = {start, count, source->program_key(program, count), 1};
  }
  const void *spirv = nullptr;
  uint64_t size = 0;
  int32_t state = source->request_vertex(s->key, program, count, &spirv, &size);
  if (state == 0) return 0;
  // Ready means that the shader object exists too, so a key returned here can be drawn with. If it
  // cannot be made, the slot fails for good.
  if (state == 1 && gfx_program_shader(s->key)) {
    s->state = 2;
    return s->key;
  }
  s->state = -1;
  return 0;
}

// The program shaders, an open-addressing table on the key (keys are never 0), at most half full.
static struct {
  uint64_t *keys;
  GpuShader **shaders;  // null: the key's shader could not be made
  uint32_t count, capacity;
} program_shaders;

static uint32_t shader_home(uint64_t key, uint32_t capacity) {
  return (uint32_t)((key ^ (key >> 29) ^ (key >> 47)) & (capacity - 1));
}

static uint32_t shader_find(uint64_t key) {  // the key's entry or the empty one its probe ends at
  // Needs a table with capacity, so callers check or make room first. The search ends because at
  // least half the entries are empty.
  uint32_t mask = program_shaders.capacity - 1;
  uint32_t at = shader_home(key, program_shaders.capacity);
  while (program_shaders.keys[at] && program_shaders.keys[at] != key) at = (at + 1) & mask;
  return at;
}

static bool shader_table_room(void) {
  // Counts the entry about to be added: at capacity 64 the 32nd still fits, and the 33rd doubles
  // the table to 128.
  if (program_shaders.capacity && (program_shaders.count + 1) * 2 <= program_shaders.capacity) return true;
  uint32_t capacity = program_shaders.capacity ? program_shaders.capacity * 2 : 64;
  uint64_t *keys = (uint64_t *)calloc(capacity, sizeof(uint64_t));
  GpuShader **shaders = (GpuShader **)calloc(capacity, sizeof(GpuShader *));
  // The last test catches a doubling that wrapped around. On failure the old table is left as it
  // was.
  if (!keys || !shaders || capacity < program_shaders.capacity) {
    free(keys);
    free(shaders);
    return false;
  }
  uint64_t *old_keys = program_shaders.keys;
  GpuShader **old_shaders = program_shaders.shaders;
  uint32_t old_capacity = program_shaders.capacity;
  // The new arrays go in before the entries are moved, because shader_find searches whatever
  // program_shaders holds.
  program_shaders.keys = keys;
  program_shaders.shaders = shaders;
  program_shaders.capacity = capacity;
  for (uint32_t i = 0; i < old_capacity; i++)
    if (old_keys[i]) {
      uint32_t at = shader_find(old_keys[i]);
      keys[at] = old_keys[i];
      shaders[at] = old_shaders[i];
    }
  free(old_keys);
  free(old_shaders);
  return true;
}

GpuShader *gfx_program_shader(uint64_t key) {
  if (!key) return nullptr;
  if (program_shaders.capacity) {
    uint32_t at = shader_find(key);
    // The key decides, not the shader: a stored null is a remembered failure and is not tried
    // again.
    if (program_shaders.keys[at]) return program_shaders.shaders[at];
  }
  const void *spirv = nullptr;
  uint64_t size = 0;
  if (!source->lookup(key, &spirv, &size)) return nullptr;  // not made yet: asked again later
  GpuShader *shader = source->make_shader(spirv, (size_t)size, GPU_STAGE_VERTEX, 0, 3, 5);
  if (!shader) SDL_Log("gfx: vertex program %016llx: no shader (%s)", (unsigned long long)key, gpu_error());
  // Room is made before the entry is looked up, since growing moves the entries. Without room
  // nothing would own the shader, so it is released and no failure is recorded under the key.
  if (!shader_table_room()) {
    gpu_release_shader(gfx_r.device, shader);
    return nullptr;
  }
  uint32_t at = shader_find(key);
  program_shaders.keys[at] = key;
  program_shaders.shaders[at] = shader;
  program_shaders.count++;
  return shader;
}

void gfx_shader_tables_reset_for_test(void) {
  gfx_pipeline_queue_drain();  // queued and running jobs may name the shaders released here
  for (FragmentSlot &s : fragment_slots) gpu_release_shader(gfx_r.device, s.shader);
  memset(fragment_slots, 0, sizeof fragment_slots);
  fragment_claimed = 0;
  fragment_pending = false;
  // The remembered answer points to a shader released above, so it must not survive the reset.
  last_setup.valid = false;
  memset(program_slots, 0, sizeof program_slots);
  programs_claimed = 0;
  for (uint32_t i = 0; i < program_shaders.capacity; i++) gpu_release_shader(gfx_r.device, program_shaders.shaders[i]);
  free(program_shaders.keys);
  free(program_shaders.shaders);
  program_shaders = {};
}
