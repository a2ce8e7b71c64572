// The agent that the update lab suite installs and updates: the shipped program (its entry,
// src/app/main.cpp, is compiled into this binary with its main renamed) with two things
// changed, both only here and never in a build that ships:
//   - the publisher's keys it trusts come from VL_LAB_UPDATE_KEY and VL_LAB_CODESIGN_KEY,
//     the public halves of keys the suite makes afresh for every run;
//   - it counts as the version whose folder it was started from
//     (~/.local/lib/velora-monitor/VERSION/velora-monitor), so one build serves as the
//     installed version and as the newer ones the suite publishes.
// Everything else — the checks, the page's operations, the download, the locks, the
// install and the hand-over — is the shipped code.
#include <cstdlib>

#include "app/app.h"
#include "base/log.h"
#include "update/install.h"

int velora_shipped_main(int argc, char** argv);

int main(int argc, char** argv) {
  using namespace velora;
  auto& a = app::theApp();
  for (auto [name, key] : {std::pair{"VL_LAB_UPDATE_KEY", &a.updateSources.trust.manifestKey},
                           std::pair{"VL_LAB_CODESIGN_KEY", &a.updateSources.trust.codeKey}}) {
    if (const char* v = std::getenv(name)) *key = v;
  }
  if (auto v = update::installedVersion(update::systemLayout()); !v.empty())
    a.updateSources.version = v;
  return velora_shipped_main(argc, argv);
}
