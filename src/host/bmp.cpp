// BMP writer.
#include "host/bmp.h"

#include <cstdlib>
#include <cstring>

#include "host/fs.h"

enum : uint32_t { BMP_HEADERS = 14 + 40, BMP_MAX_SIDE = 32768 };

static size_t row_bytes(const HostBmpDesc *d) { return ((size_t)d->width * (d->bits / 8) + 3) & ~(size_t)3; }

size_t host_bmp_size(const HostBmpDesc *d) {
  if (!d || d->width == 0 || d->height == 0 || d->width > BMP_MAX_SIDE || d->height > BMP_MAX_SIDE) return 0;
  if (d->bits != 24 && d->bits != 32) return 0;
  if (d->stride < (size_t)d->width * 4 || (d->order != HOST_BMP_RGBA && d->order != HOST_BMP_BGRA)) return 0;
  return BMP_HEADERS + row_bytes(d) * d->height;  // at most 4 GiB: fits the header's 32-bit size
}

static void put16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
static void put32(uint8_t *p, uint32_t v) { put16(p, v), put16(p + 2, v >> 16); }

bool host_bmp_encode(const HostBmpDesc *d, const void *pixels, uint8_t *out, size_t out_size) {
  size_t size = host_bmp_size(d);
  if (size == 0 || !pixels || !out || out_size < size) return false;
  memset(out, 0, BMP_HEADERS);
  out[0] = 'B', out[1] = 'M';
  put32(out + 2, (uint32_t)size);
  put32(out + 10, BMP_HEADERS);
  put32(out + 14, 40);
  put32(out + 18, d->width);
  put32(out + 22, d->top_down ? (uint32_t)-(int32_t)d->height : d->height);
  put16(out + 26, 1);  // planes
  put16(out + 28, d->bits);
  put32(out + 34, (uint32_t)(size - BMP_HEADERS));  // compression 0: plain rows
  put32(out + 38, 2835), put32(out + 42, 2835);     // 72 dots per inch
  const size_t row = row_bytes(d);
  const uint32_t bytes = d->bits / 8;
  const int red = d->order == HOST_BMP_RGBA ? 0 : 2, blue = 2 - red;
  for (uint32_t y = 0; y < d->height; y++) {
    const uint8_t *src = (const uint8_t *)pixels + (size_t)y * d->stride;
    uint8_t *dst = out + BMP_HEADERS + row * (d->top_down ? y : d->height - 1 - y);
    for (uint32_t x = 0; x < d->width; x++, src += 4, dst += bytes) {
      dst[0] = src[blue], dst[1] = src[1], dst[2] = src[red];
      if (bytes == 4) dst[3] = src[3];
    }
    memset(dst, 0, row - (size_t)d->width * bytes);  // row padding
  }
  return true;
}

bool host_bmp_write(const char *path, const HostBmpDesc *d, const void *pixels) {
  size_t size = host_bmp_size(d);
  if (size == 0 || !path) return false;
  uint8_t *file = (uint8_t *)malloc(size);
  if (!file) return false;
  bool ok = host_bmp_encode(d, pixels, file, size) && host_save_file(path, file, size);
  free(file);
  return ok;
}
