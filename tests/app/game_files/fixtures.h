// Game files made by the tests: executables, game folders and disc images.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "xdvdfs_writer.h"

typedef std::vector<uint8_t> Bytes;

Bytes sample_xbe(uint32_t title_id = 0x4A4B0031);  // the writer's sample game, optionally of another title
Bytes pattern_bytes(size_t size, uint32_t seed);    // deterministic data
void write_bytes(const std::string &path, const Bytes &bytes);
Bytes read_bytes(const std::string &path);
// A file of size bytes beginning with `start`, the rest a hole that costs no disk space.
void make_sparse(const std::string &path, uint64_t size, const std::string &start);

// A game folder: the executable under xbe_name, and a second file unless only_xbe.
void make_game_folder(const std::string &folder, const std::string &xbe_name = "default.xbe", bool only_xbe = false);

// The files of a small game disc: default.xbe, a 3 MiB movie in a folder, an empty file, an empty folder.
XdvdfsWriterInput game_disc(uint32_t title_id = 0x4A4B0031);
void write_image(const XdvdfsWriterInput &input, const std::string &path);

// Relative paths of every file and folder under root (folders end with "/"), sorted.
std::vector<std::string> list_tree(const std::string &root);
