#pragma once

// The program archive a release ships: a flat list of folders, files and links, read by
// this code alone so that nothing outside it decides where a byte lands.
//
//   "VLPK1\n"
//   per entry: type (1 byte: 'd' folder, 'f' file, 'l' link), mode (4 bytes, big-endian),
//              path length (2 bytes), path, data length (8 bytes), data (a file's bytes
//              or a link's target)
//   'E' ends the list; nothing may follow it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velora::update {

struct ArchiveEntry {
  char type = 'f';
  uint32_t mode = 0644;
  std::string path;  // relative, "/"-separated
  std::string data;  // a file's bytes, or a link's target
};

inline constexpr std::string_view kArchiveMagic = "VLPK1\n";

// The archive of entries, in order. Writes what it is given (tests build hostile ones).
std::string packArchive(const std::vector<ArchiveEntry>& entries);

// The entries of an archive, read without judging their paths.
Result<std::vector<ArchiveEntry>> readArchive(std::string_view bytes);

// Unpacks into dir (which must exist and should be empty). Refused before anything is
// written: an absolute path, an empty, "." or ".." component, a link whose target is
// absolute or holds "..", any entry that is not a folder, file or link (device
// files, pipes). While writing, no entry is created through a link or over an existing
// name. Files keep at most their read and execute bits for others (0755).
Error unpackArchive(std::string_view bytes, const std::string& dir);

}  // namespace velora::update
