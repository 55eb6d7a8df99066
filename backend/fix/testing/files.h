// Test support: scratch directories and whole-file reads and writes.
//
// TempDir makes a fresh directory under $TMPDIR (or /tmp) and removes it with
// its content on destruction. readFile returns a file's whole content ("" when
// it cannot be read); writeFile replaces a file's content.
//
// Threads: a TempDir belongs to the thread that made it; the functions are
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace fix::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);

}  // namespace fix::testing
