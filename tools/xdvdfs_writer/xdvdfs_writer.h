// Writes Xbox disc images (XDVDFS) for tests: directory tables laid out as the balanced binary
// trees the format uses, file data in sectors, holes left unwritten so large images stay sparse.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t { XDVDFS_WRITER_SECTOR = 2048, XDVDFS_WRITER_FOLDER = 0x10 };

struct XdvdfsWriterFile {
  std::string path;           // from the disc root, "/" between folders
  std::vector<uint8_t> data;  // the first bytes of the file
  uint64_t size = 0;          // 0: data.size(); more: the rest reads as zeros and is not written
};

struct XdvdfsWriterInput {
  uint64_t volume_offset = 0;  // where the volume starts in the image file (0, 0x18300000, ...)
  std::vector<XdvdfsWriterFile> files;
  std::vector<std::string> folders;  // folders that exist even when nothing is in them
  uint32_t first_data_sector = 0;    // 0: file data right after the tables; else from this sector on
};

// ---- whole images ----
bool xdvdfs_write_image(const XdvdfsWriterInput &input, const std::string &path, std::string *error);

// ---- parts, for crafted images ----
struct XdvdfsWriterEntry {
  std::string name;
  uint8_t attributes = 0;  // XDVDFS_WRITER_FOLDER for a folder
  uint32_t sector = 0;
  uint32_t size = 0;
};
// One directory table: the entries as a balanced tree ordered by name ignoring case, root at 0,
// no entry across a sector boundary, padded with 0xFF to whole sectors.
std::vector<uint8_t> xdvdfs_build_table(const std::vector<XdvdfsWriterEntry> &entries);
// The volume descriptor sector (magic at 0 and 2028, the root table's sector and size).
std::vector<uint8_t> xdvdfs_volume_descriptor(uint32_t root_sector, uint32_t root_size);

struct XdvdfsWriterChunk {
  uint64_t offset;  // in the image file
  std::vector<uint8_t> bytes;
};
// Writes the chunks into a new file of file_size bytes (0: up to the end of the last chunk).
bool xdvdfs_write_chunks(const std::string &path, const std::vector<XdvdfsWriterChunk> &chunks, uint64_t file_size,
                         std::string *error);
