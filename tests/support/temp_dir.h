// A temporary directory that is removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name as a string.
  std::string file(std::string_view name) const;
  // Writes `content` to path() / name (creating parent directories) and returns the path.
  std::string write(std::string_view name, std::string_view content, int mode = 0644) const;

 private:
  std::filesystem::path path_;
};

// Whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace quorvel::test
