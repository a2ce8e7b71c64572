/*
 * Turns the text of a release manifest into an offer for the running program. parseManifest checks
 * the JSON types and fills a Manifest; offer then weighs its version against the running one with
 * Compare and picks the file of the platform. No signature is checked here, so the body has to be
 * verified before it is parsed.
 */
#include <nlohmann/json.hpp>

#include "base/buildinfo.h"
#include "base/text.h"
#include "deployment_settings.h"  // VELORA_UPDATE_KEY, VELORA_CODESIGN_KEY
#include "update/update.h"

namespace velora::update {
namespace {

constexpr size_t kMaxNotesBytes = 4096;

// A whole decimal number, or 0 for anything else (a sign, a suffix, an overflow).
int64_t partValue(std::string_view s) {
  // Eighteen digits are at most 999999999999999999, which fits int64_t, so the loop below needs no
  // overflow check.
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The part is pushed before the end is tested, so the result is never empty: "v1.2" gives {1, 2},
// "1.2-rc1" gives {1, 0} and empty text gives {0}. Compare relies on no part being negative.
std::vector<int64_t> parts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> out;
  for (;;) {
    auto dot = v.find('.');
    out.push_back(partValue(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Reads key of o into out when present; false when it has another type.
template <class T>
bool field(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  // Absent and null both count as success and leave out at its default, so callers cannot tell
  // them from a field that holds the default.
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

const File* Manifest::file(std::string_view platform) const {
  // The first entry with the key wins. The pointer reaches into files, so it holds only while the
  // manifest lives and files is unchanged.
  for (const auto& [key, f] : files)
    if (key == platform) return &f;
  return nullptr;
}

std::string platformKey() {
  return std::string(kOS) + "-" + kArch;
}

Trust builtInTrust() {
  return Trust{VELORA_UPDATE_KEY, VELORA_CODESIGN_KEY, "", platformKey()};
}

int Compare(std::string_view a, std::string_view b) {
  auto pa = parts(a);
  auto pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // The shorter version is padded with zeros, and the first differing part decides: for 0.4.10
    // against 0.4.9 that is 10 against 9, giving 1, where comparing text would say the opposite.
    int64_t x = i < pa.size() ? pa[i] : 0;
    int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<Manifest> parseManifest(std::string_view body) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested next.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error("latest.json: not valid JSON");
  if (!j.is_object()) return Error("latest.json: not a JSON object");
  Manifest m;
  if (!field(j, "version", m.version) || !field(j, "released", m.released) ||
      !field(j, "notes", m.notes) || !field(j, "minVersion", m.minVersion) ||
      !field(j, "pulled", m.pulled))
    return Error("latest.json: a field has the wrong type");
  // The notes go to the page and the notification as they are: bounded here (the JSON
  // reader has already refused text that is not UTF-8).
  m.notes = ellipsize(m.notes, kMaxNotesBytes);
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error("latest.json: files is not an object");
    // One malformed entry refuses the whole manifest, even when it belongs to another platform.
    for (const auto& [key, v] : it->items()) {
      if (!v.is_object()) return Error("latest.json: files." + key + " is not an object");
      File f;
      if (!field(v, "url", f.url) || !field(v, "sha256", f.sha256) || !field(v, "size", f.size))
        return Error("latest.json: files." + key + " has a field of the wrong type");
      m.files.emplace_back(key, std::move(f));
    }
  }
  return m;
}

std::optional<Info> offer(const Manifest& m, const std::string& current,
                          const std::string& platform) {
  // A manifest without a version compares as 0, which is never newer, so it makes no offer.
  if (m.pulled || Compare(m.version, current) <= 0) return std::nullopt;
  const File* f = m.file(platform);
  if (!f) return std::nullopt;
  Info i;
  i.version = m.version;
  i.notes = m.notes;
  i.released = m.released;
  i.file = *f;
  // Strictly below the minimum: with minVersion 0.4.5, a running 0.4.4 is urgent and 0.4.5 is not.
  i.urgent = !m.minVersion.empty() && Compare(current, m.minVersion) < 0;
  return i;
}

}  // namespace velora::update
