// The texture cache's hand-off step. No texture is cached yet: every stage gets the empty
// reference and nothing is uploaded.
#include "gfx/texture_cache.h"

#include <cstring>

#include "gfx/frame_record.h"

void gfx_texture_frame(FrameRecord *record) {
  memset(record->texture_refs, 0, ((size_t)record->command_count * 4 + 4) * sizeof(TextureRef));
}
