// The update servers' answers: latest.json (read only once its signature matched, but
// parsed with the same care), its Base64 signature file, and the version texts in it.

#include "fuzz.h"
#include "update/update.h"

using namespace velora;

namespace {
// A well-formed public key that signed none of the inputs.
constexpr const char* kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
}  // namespace

VELORA_FUZZ_TARGET(manifest) {
  auto body = fuzz::text(data, size);
  if (auto m = update::parseManifest(body)) {
    (void)m->file(update::platformKey());
    for (const char* current : {"0.4.7", "v1", "", "99999999999999999999.1"}) {
      auto o = update::offer(*m, current, update::platformKey());
      if (o) fuzz::expect(update::Compare(o->version, current) > 0);
      if (!m->files.empty()) (void)update::offer(*m, current, m->files.front().first);
    }
  }
  if (auto raw = update::decodeBase64(body))
    fuzz::expect(update::decodeBase64(update::encodeBase64(*raw)) == raw);
  fuzz::expect(static_cast<bool>(update::VerifySignature("{}", body, kKey)));
  // Two versions, split at the first space.
  auto sp = body.find(' ');
  if (sp != std::string_view::npos) {
    auto a = body.substr(0, sp), b = body.substr(sp + 1);
    fuzz::expect(update::Compare(a, b) == -update::Compare(b, a));
    fuzz::expect(update::Compare(a, a) == 0);
  }
}
