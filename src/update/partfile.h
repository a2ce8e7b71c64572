#pragma once

// The file a download is written into before it is proven whole: the system calls of
// creating, writing, closing and renaming it (partfile_linux.cpp, partfile_windows.cpp).

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace velora::update {

class PartFile {
 public:
  // Creates or truncates path, readable and writable by the owner only, never through a
  // link left in its place. Errors read "open PATH: …".
  static Result<PartFile> create(const std::string& path);

  PartFile(PartFile&&) noexcept;
  PartFile& operator=(PartFile&&) noexcept;
  ~PartFile();

  // Writes all of data; errors read "write PATH: …".
  Error write(const char* data, size_t n);
  // Closes the file; errors read "close PATH: …". Called once.
  Error close();

 private:
  struct Impl;
  explicit PartFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Moves from onto to, replacing a file there; errors read "rename FROM: …".
Error renameOver(const std::string& from, const std::string& to);

}  // namespace velora::update
