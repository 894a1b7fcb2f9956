// Building a fake sysfs tree: files and directory links, their folders made
// on the way.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace faketree {

inline void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void Link(const std::string& at, const std::string& target) {
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  std::filesystem::create_directory_symlink(target, at);
}

}  // namespace faketree
