#include "update/archive.h"

namespace velora::update {

// The Windows edition installs through the Windows installer, not from a program archive.
Error unpackArchive(std::string_view, const std::string&) {
  return Error("archive: program archives are not unpacked on Windows");
}

}  // namespace velora::update
