// Writes Xbox disc images for tests.
#include "xdvdfs_writer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

static const char volume_magic[] = "MICROSOFT*XBOX*MEDIA";

static void put_u16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = (uint8_t)v;
  b[at + 1] = (uint8_t)(v >> 8);
}

static void put_u32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

static uint64_t round_sectors(uint64_t bytes) { return (bytes + XDVDFS_WRITER_SECTOR - 1) / XDVDFS_WRITER_SECTOR; }

static bool name_less(const XdvdfsWriterEntry &a, const XdvdfsWriterEntry &b) {
  size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; i++) {
    int x = toupper((unsigned char)a.name[i]), y = toupper((unsigned char)b.name[i]);
    if (x != y) return x < y;
  }
  return a.name.size() < b.name.size();
}

// Places sorted[lo, hi) as a subtree in pre-order; returns the subtree root's offset in 4-byte units.
static uint16_t place_subtree(const std::vector<XdvdfsWriterEntry> &sorted, size_t lo, size_t hi, std::vector<uint8_t> &t) {
  size_t mid = lo + (hi - lo) / 2;
  const XdvdfsWriterEntry &e = sorted[mid];
  size_t length = (14 + e.name.size() + 3) & ~(size_t)3;
  size_t at = t.size();
  if (at / XDVDFS_WRITER_SECTOR != (at + length - 1) / XDVDFS_WRITER_SECTOR) {
    t.resize(round_sectors(at) * XDVDFS_WRITER_SECTOR, 0xFF);
    at = t.size();
  }
  t.resize(at + length, 0xFF);
  put_u16(t, at, 0);
  put_u16(t, at + 2, 0);
  put_u32(t, at + 4, e.sector);
  put_u32(t, at + 8, e.size);
  t[at + 12] = e.attributes;
  t[at + 13] = (uint8_t)e.name.size();
  memcpy(t.data() + at + 14, e.name.data(), e.name.size());
  if (mid > lo) put_u16(t, at, place_subtree(sorted, lo, mid, t));
  if (mid + 1 < hi) put_u16(t, at + 2, place_subtree(sorted, mid + 1, hi, t));
  return (uint16_t)(at / 4);
}

std::vector<uint8_t> xdvdfs_build_table(const std::vector<XdvdfsWriterEntry> &entries) {
  std::vector<XdvdfsWriterEntry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), name_less);
  std::vector<uint8_t> table;
  if (!sorted.empty()) place_subtree(sorted, 0, sorted.size(), table);
  table.resize(std::max<size_t>(1, round_sectors(table.size())) * XDVDFS_WRITER_SECTOR, 0xFF);
  return table;
}

std::vector<uint8_t> xdvdfs_volume_descriptor(uint32_t root_sector, uint32_t root_size) {
  std::vector<uint8_t> d(XDVDFS_WRITER_SECTOR, 0);
  memcpy(d.data(), volume_magic, 20);
  put_u32(d, 20, root_sector);
  put_u32(d, 24, root_size);
  memcpy(d.data() + 2028, volume_magic, 20);
  return d;
}

bool xdvdfs_write_chunks(const std::string &path, const std::vector<XdvdfsWriterChunk> &chunks, uint64_t file_size,
                         std::string *error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint64_t end = 0;
  for (const XdvdfsWriterChunk &c : chunks) {
    out.seekp((std::streamoff)c.offset);
    out.write((const char *)c.bytes.data(), (std::streamsize)c.bytes.size());
    end = std::max(end, c.offset + c.bytes.size());
  }
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  std::error_code ec;
  std::filesystem::resize_file(path, file_size ? file_size : end, ec);
  if (ec) {
    *error = "cannot size " + path + ": " + ec.message();
    return false;
  }
  return true;
}

// The image as a tree of folders before sectors are given out.
struct WriterFolder {
  std::map<std::string, std::unique_ptr<WriterFolder>> folders;
  std::vector<const XdvdfsWriterFile *> files;
  std::vector<std::string> file_names;
  uint32_t sector = 0, size = 0;
  std::vector<XdvdfsWriterEntry> entries;
};

static WriterFolder *folder_at(WriterFolder *root, const std::vector<std::string> &parts, size_t count) {
  WriterFolder *f = root;
  for (size_t i = 0; i < count; i++) {
    std::unique_ptr<WriterFolder> &child = f->folders[parts[i]];
    if (!child) child = std::make_unique<WriterFolder>();
    f = child.get();
  }
  return f;
}

static std::vector<std::string> split_path(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

static uint64_t file_size_of(const XdvdfsWriterFile &f) { return std::max<uint64_t>(f.size, f.data.size()); }

// Entries of one folder; with sectors once they are known.
static void fill_entries(WriterFolder *f, const std::map<const XdvdfsWriterFile *, uint32_t> &file_sectors) {
  f->entries.clear();
  for (auto &kv : f->folders)
    f->entries.push_back({kv.first, (uint8_t)XDVDFS_WRITER_FOLDER, kv.second->sector, kv.second->size});
  for (size_t i = 0; i < f->files.size(); i++) {
    auto found = file_sectors.find(f->files[i]);
    f->entries.push_back({f->file_names[i], 0, found == file_sectors.end() ? 0 : found->second,
                          (uint32_t)file_size_of(*f->files[i])});
  }
}

// Gives every table its size and a sector from next on, depth-first.
static void place_tables(WriterFolder *f, uint32_t *next) {
  fill_entries(f, {});
  f->size = (uint32_t)xdvdfs_build_table(f->entries).size();
  f->sector = *next;
  *next += (uint32_t)round_sectors(f->size);
  for (auto &kv : f->folders) place_tables(kv.second.get(), next);
}

static void emit_tables(WriterFolder *f, const XdvdfsWriterInput &in, const std::map<const XdvdfsWriterFile *, uint32_t> &sectors,
                        std::vector<XdvdfsWriterChunk> *chunks) {
  fill_entries(f, sectors);
  chunks->push_back({in.volume_offset + (uint64_t)f->sector * XDVDFS_WRITER_SECTOR, xdvdfs_build_table(f->entries)});
  for (auto &kv : f->folders) emit_tables(kv.second.get(), in, sectors, chunks);
}

bool xdvdfs_write_image(const XdvdfsWriterInput &in, const std::string &path, std::string *error) {
  WriterFolder root;
  for (const std::string &folder : in.folders) {
    std::vector<std::string> parts = split_path(folder);
    folder_at(&root, parts, parts.size());
  }
  for (const XdvdfsWriterFile &file : in.files) {
    std::vector<std::string> parts = split_path(file.path);
    WriterFolder *f = folder_at(&root, parts, parts.size() - 1);
    f->files.push_back(&file);
    f->file_names.push_back(parts.back());
  }
  uint32_t next = 33;  // sectors 0..31 are empty, 32 is the volume descriptor
  place_tables(&root, &next);
  if (in.first_data_sector) {
    if (in.first_data_sector < next) {
      *error = "first_data_sector lies inside the directory tables";
      return false;
    }
    next = in.first_data_sector;
  }
  std::map<const XdvdfsWriterFile *, uint32_t> sectors;
  std::vector<XdvdfsWriterChunk> chunks;
  uint64_t end = in.volume_offset + (uint64_t)next * XDVDFS_WRITER_SECTOR;
  for (const XdvdfsWriterFile &file : in.files) {
    sectors[&file] = next;
    uint64_t at = in.volume_offset + (uint64_t)next * XDVDFS_WRITER_SECTOR;
    if (!file.data.empty()) chunks.push_back({at, file.data});
    uint64_t length = round_sectors(file_size_of(file));
    next += (uint32_t)length;
    end = std::max(end, at + length * XDVDFS_WRITER_SECTOR);
  }
  emit_tables(&root, in, sectors, &chunks);
  chunks.push_back({in.volume_offset + 32 * XDVDFS_WRITER_SECTOR, xdvdfs_volume_descriptor(root.sector, root.size)});
  return xdvdfs_write_chunks(path, chunks, end, error);
}
