// A temp folder for one fuzz run, removed when the process ends.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

inline std::string fuzz_temp_folder(const char *name) {
  static std::filesystem::path remove_at_exit;
  std::random_device random;
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / (std::string("kvr-") + name + "-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  remove_at_exit = folder;
  atexit([] { std::filesystem::remove_all(remove_at_exit); });
  return folder.string() + "/";
}
