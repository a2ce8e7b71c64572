#pragma once

#include <nlohmann/json.hpp>

#include "bandwidth/bloat.h"
#include "bandwidth/client.h"
#include "store/store.h"

namespace velora::bandwidth {

inline constexpr Duration kManualLimit = 240s;

// The manual speed test against one region: download, then upload, both judged for
// bufferbloat, for the page. The map has downMbps, upMbps, downAddedMs, upAddedMs,
// idleMs, loadedMs (rounded to one decimal), bloated, bloatDir, region, and error
// ("download: …" / "upload: …") when a direction failed; after a failed download it
// holds only error.
//
// With a store the test marks its own load (so monitoring leaves it out), stores a row
// per direction and records the bufferbloat event; without one (a command-line run) it
// only measures and judges.
nlohmann::json RunBandwidth(const Context& ctx, store::Store* st, const Region& region,
                            Sizes sizes = kManualSizes);

// The row WriteBWTest stores for one direction.
Error writeResult(store::Store& st, const TransferResult& r);

}  // namespace velora::bandwidth
