// The settings file, as whatever last wrote the data folder left it: the current layout,
// the two older ones, or something else entirely. What is read must write back and read
// again to the same lists.

#include "app/settings.h"
#include "fuzz.h"

using namespace velora;

VELORA_FUZZ_TARGET(settings) {
  auto parsed = app::parseSettings(fuzz::text(data, size));
  for (const auto& a : parsed.s.Apps) {
    (void)a.kind();
    (void)a.url();
    (void)a.checkLabel();
    (void)a.troubleshootTarget();
  }
  for (const auto& p : parsed.s.Paths) (void)p.kind();
  auto again = app::parseSettings(app::settingsText(parsed.s));
  fuzz::expect(!again.migrated && again.s == parsed.s);
}
