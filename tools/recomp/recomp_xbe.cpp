// Loading a guest executable for the analysis through the shared XBE reader.
#include "recomp_analysis.h"

#include "guest/sha256.h"
#include "guest/xbe.h"

#include <cstring>

bool recomp_load_xbe(const std::vector<uint8_t> &file, RecompInput *in, XbeInfo *info, std::string *error) {
  char message[160] = {};
  if (!parse_xbe(file.data(), file.size(), info, message, sizeof message)) {
    *error = std::string("not a usable Xbox executable: ") + message;
    return false;
  }
  // The reader keeps no section flags; the flag word leads each 56-byte section header, whose
  // table the reader has already checked to lie in the file.
  size_t table = 0;
  if (!xbe_file_span(read_u32_le(file.data() + 0x120), info->base, file.size(), info->section_count * 56, &table)) {
    *error = "section table outside the file";
    return false;
  }
  in->sections.clear();
  for (uint32_t i = 0; i < info->section_count; ++i) {
    const XbeSectionInfo &x = info->sections[i];
    RecompSection s{};
    s.vaddr = x.virtual_address;
    s.vsize = x.virtual_size;
    s.bytes.assign(file.begin() + x.raw_offset, file.begin() + x.raw_offset + x.raw_size);
    s.executable = (read_u32_le(file.data() + table + 56 * i) & 4) != 0;
    in->sections.push_back(std::move(s));
  }
  in->entry = info->entry;
  in->kernel_thunk = info->kernel_thunk;
  return true;
}

void recomp_image_sha256(const RecompInput &in, uint8_t digest[32]) {
  Sha256Context ctx;
  sha256_init(&ctx);
  for (const RecompSection &s : in.sections) sha256_update(&ctx, s.bytes.data(), s.bytes.size());
  sha256_final(&ctx, digest);
}
