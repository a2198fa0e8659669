// Fuzz target: the disc-image volume probe and the file extraction. The first input byte picks
// where the rest is placed in a sparse image (at one of the volume offsets the probe tries, plus
// 0x10000, or at an offset it does not try); the image is zeros elsewhere. When a volume is found,
// every file of the tree (up to 1 MiB, at most 64) is extracted, and each copy must hold exactly the
// image's bytes for it.
#include <SDL2/SDL.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/xdvdfs.h"
#include "fuzz_temp.h"

namespace {

struct Sparse {
  const uint8_t *data;
  size_t size;
  uint64_t at;        // where data starts in the image
  uint64_t position;  // the stream's position
};

Sint64 sparse_size(SDL_RWops *rw) {
  Sparse *s = (Sparse *)rw->hidden.unknown.data1;
  return (Sint64)(s->at + s->size);
}

Sint64 sparse_seek(SDL_RWops *rw, Sint64 offset, int whence) {
  Sparse *s = (Sparse *)rw->hidden.unknown.data1;
  Sint64 base = whence == RW_SEEK_SET ? 0 : whence == RW_SEEK_CUR ? (Sint64)s->position : sparse_size(rw);
  if (offset > INT64_MAX - base || base + offset < 0) return SDL_SetError("bad seek");
  s->position = (uint64_t)(base + offset);
  return (Sint64)s->position;
}

// The byte at image offset p.
uint8_t sparse_byte(const Sparse *s, uint64_t p) { return p >= s->at && p - s->at < s->size ? s->data[p - s->at] : 0; }

size_t sparse_read(SDL_RWops *rw, void *out, size_t size, size_t count) {
  Sparse *s = (Sparse *)rw->hidden.unknown.data1;
  uint64_t end = s->at + s->size;
  size_t n = 0;
  uint8_t *o = (uint8_t *)out;
  for (; n < count && s->position + size <= end; n++, s->position += size)
    for (size_t i = 0; i < size; i++) *o++ = sparse_byte(s, s->position + i);
  return n;
}

size_t sparse_write(SDL_RWops *, const void *, size_t, size_t) { return 0; }
int sparse_close(SDL_RWops *rw) {
  SDL_FreeRW(rw);
  return 0;
}

SDL_RWops *sparse_stream(Sparse *s) {
  SDL_RWops *rw = SDL_AllocRW();
  rw->size = sparse_size;
  rw->seek = sparse_seek;
  rw->read = sparse_read;
  rw->write = sparse_write;
  rw->close = sparse_close;
  rw->hidden.unknown.data1 = s;
  return rw;
}

struct Extract {
  XdvdfsImage *image;
  const Sparse *sparse;
  std::string target;
  int files;
};

void count_bytes(void *, uint64_t) {}

bool extract_entry(void *user, const char *path, bool is_folder, uint32_t sector, uint32_t size) {
  Extract *x = (Extract *)user;
  if (is_folder || size > (1u << 20) || ++x->files > 64) return true;
  char message[512];
  uint64_t start = x->image->volume_offset + (uint64_t)sector * XDVDFS_SECTOR;
  bool inside = size == 0 || start + size <= x->sparse->at + x->sparse->size;
  bool ok = xdvdfs_extract_file(x->image, sector, size, x->target.c_str(), count_bytes, nullptr, message, sizeof message);
  if (ok != inside) __builtin_trap();  // a copy succeeds exactly when the file lies in the image
  if (!ok) {
    if (!message[0]) __builtin_trap();
    return true;
  }
  std::ifstream in(x->target, std::ios::binary);
  std::vector<uint8_t> copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (copy.size() != size) __builtin_trap();
  for (uint32_t i = 0; i < size; i++)
    if (copy[i] != sparse_byte(x->sparse, start + i)) __builtin_trap();
  return true;
}

std::string target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  target = fuzz_temp_folder("fuzz-xdvdfs") + "file.bin";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const uint64_t places[] = {0, 0x18300000, 0x0FD90000, 0x02080000, 0x1000};
  Sparse s = {data + 1, size - 1, places[data[0] % 5] + 0x10000, 0};
  char message[512] = "";
  XdvdfsImage *image = xdvdfs_open_stream(sparse_stream(&s), message, sizeof message);
  bool has_magic = s.size >= 2048 && !memcmp(s.data, "MICROSOFT*XBOX*MEDIA", 20) &&
                   !memcmp(s.data + 2028, "MICROSOFT*XBOX*MEDIA", 20);
  if (data[0] % 5 == 4) has_magic = false;  // not a place the probe looks at
  if ((image != nullptr) != has_magic) __builtin_trap();
  if (!image) {
    if (strcmp(message, "not an Xbox disc image (no XDVDFS volume found)") != 0) __builtin_trap();
    return 0;
  }
  if (image->volume_offset != places[data[0] % 5]) __builtin_trap();
  Extract x = {image, &s, target, 0};
  xdvdfs_walk(image, extract_entry, &x, message, sizeof message);
  xdvdfs_close(image);
  return 0;
}
