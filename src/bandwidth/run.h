#pragma once

#include <optional>
#include <string>

#include "bandwidth/bloat.h"
#include "bandwidth/client.h"
#include "store/store.h"

namespace velora::bandwidth {

inline constexpr Duration kManualLimit = 240s;

// What a manual speed test measured and judged. After a failed download only Error is
// set; after a failed upload the download, the judgement without an upload, and Error.
struct SpeedTest {
  std::optional<TransferResult> Down;
  std::optional<TransferResult> Up;
  BloatVerdict Verdict;  // judged once the download succeeded
  std::string Region;    // the region's slug
  std::string Error;     // "download: …" or "upload: …"; empty on success
};

// The manual speed test against one region: download, then upload, both judged for
// bufferbloat.
//
// With a store the test marks its own load (so monitoring leaves it out), stores a row
// per direction and records the bufferbloat event; without one (a command-line run) it
// only measures and judges.
SpeedTest RunBandwidth(const Context& ctx, store::Store* st, const Region& region,
                       Sizes sizes = kManualSizes);

// The row WriteBWTest stores for one direction.
Error writeResult(store::Store& st, const TransferResult& r);

}  // namespace velora::bandwidth
