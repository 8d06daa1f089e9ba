#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it at the end.
#include <filesystem>
#include <string_view>

namespace orvane::testkit {

class TempDir {
 public:
  // Throws std::runtime_error when no folder can be made: a test cannot go on without it.
  explicit TempDir(std::string_view prefix = "orvane-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Writes `content` to `relative` (creating its folders) and returns the file's path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;

 private:
  void remove();
  std::filesystem::path path_;
};

}  // namespace orvane::testkit
