/*
 * Writes and reads the flat archive format. The reader works on a view that shrinks from the
 * front, checks each field against what is left, and gives back either the whole list or an error.
 */
#include "update/archive.h"

namespace velora::update {
namespace {

// Most significant byte first: 0755 (0x1ED) in four bytes is 00 00 01 ED.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// On short input it returns false with both in and v untouched.
bool takeBE(std::string_view& in, int bytes, uint64_t& v) {
  if (in.size() < static_cast<size_t>(bytes)) return false;
  v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(static_cast<size_t>(bytes));
  return true;
}

}  // namespace

std::string packArchive(const std::vector<ArchiveEntry>& entries) {
  std::string out(kArchiveMagic);
  for (const auto& e : entries) {
    out += e.type;
    putBE(out, e.mode, 4);
    putBE(out, e.path.size(), 2);
    out += e.path;
    putBE(out, e.data.size(), 8);
    out += e.data;
  }
  out += 'E';
  return out;
}

Result<std::vector<ArchiveEntry>> readArchive(std::string_view in) {
  if (!in.starts_with(kArchiveMagic)) return Error("archive: not a program archive");
  in.remove_prefix(kArchiveMagic.size());
  std::vector<ArchiveEntry> out;
  for (;;) {
    // The end must be marked by 'E', so an archive cut exactly between two entries is noticed too.
    if (in.empty()) return Error("archive: cut short");
    char type = in.front();
    in.remove_prefix(1);
    if (type == 'E') {
      if (!in.empty()) return Error("archive: bytes after its end");
      return out;
    }
    ArchiveEntry e;
    e.type = type;
    uint64_t mode = 0, plen = 0, dlen = 0;
    // Evaluated left to right: plen is compared with what remains after its own field, before
    // anything is copied.
    if (!takeBE(in, 4, mode) || !takeBE(in, 2, plen) || plen > in.size())
      return Error("archive: cut short");
    e.mode = static_cast<uint32_t>(mode);
    e.path = std::string(in.substr(0, plen));
    in.remove_prefix(plen);
    if (!takeBE(in, 8, dlen) || dlen > in.size()) return Error("archive: cut short");
    e.data = std::string(in.substr(0, dlen));
    in.remove_prefix(dlen);
    out.push_back(std::move(e));
  }
}

}  // namespace velora::update
