// BMP files of 32-bit pixels: written as 24-bit (blue, green, red) or 32-bit (blue, green, red,
// alpha) rows with a 40-byte info header, the rows stored top-down or bottom-up.
#pragma once
#include <cstddef>
#include <cstdint>

enum HostBmpOrder { HOST_BMP_RGBA, HOST_BMP_BGRA };  // byte order of each source pixel

struct HostBmpDesc {
  uint32_t width, height;  // 1 to 32768 each
  size_t stride;           // bytes from one source row to the next, at least 4 * width
  HostBmpOrder order;
  uint32_t bits;           // 24 or 32
  bool top_down;           // rows stored from the top (negative height), else from the bottom
};

// The file's size in bytes, or 0 when the description is not one of the above.
size_t host_bmp_size(const HostBmpDesc *desc);
// Writes the file's bytes for pixels (source rows from the top) into out. False, nothing written,
// when the description is refused or out holds fewer than host_bmp_size bytes.
bool host_bmp_encode(const HostBmpDesc *desc, const void *pixels, uint8_t *out, size_t out_size);
// Encodes and saves the file at path (replacing it). False when refused or not written.
bool host_bmp_write(const char *path, const HostBmpDesc *desc, const void *pixels);
