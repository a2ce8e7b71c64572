#include "bandwidth/run.h"

#include "base/text.h"

namespace velora::bandwidth {
namespace {

double ms(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

}  // namespace

Error writeResult(store::Store& st, const TransferResult& r) {
  return st.WriteBWTest(r.RegionSlug, r.Direction, r.Bytes, r.Elapsed, r.Mbps, ms(r.IdleRTT),
                        ms(r.LoadedRTT));
}

nlohmann::json RunBandwidth(const Context& ctx, store::Store* st, const Region& region,
                            Sizes sizes) {
  auto [tctx, cancel] = withTimeout(ctx, kManualLimit);
  std::function<void()> endSelfLoad = st ? st->BeginSelfLoad() : std::function<void()>{};
  struct Finally {
    std::function<void()>& end;
    CancelFunc& cancel;
    ~Finally() {
      if (end) end();
      cancel();
    }
  } finally{endSelfLoad, cancel};

  nlohmann::json m = nlohmann::json::object();
  auto down = transfer(tctx, region, sizes.down, "down");
  if (!down) {
    m["error"] = "download: " + down.error().text();
    return m;
  }
  if (st) (void)writeResult(*st, *down);

  auto up = transfer(tctx, region, sizes.up, "up");
  const TransferResult* upRes = nullptr;
  if (up) {
    upRes = &*up;
    if (st) (void)writeResult(*st, *up);
  } else {
    m["error"] = "upload: " + up.error().text();
  }

  BloatVerdict v = st ? RecordBWResult(*st, &*down, upRes) : JudgeBloat(&*down, upRes);
  m["downMbps"] = round1(down->Mbps);
  m["upMbps"] = round1(upRes ? upRes->Mbps : 0);
  m["downAddedMs"] = round1(v.DownAddedMs);
  m["upAddedMs"] = round1(v.UpAddedMs);
  m["idleMs"] = round1(v.IdleMs);
  m["loadedMs"] = round1(v.LoadedMs);
  m["bloated"] = v.Bloated;
  m["bloatDir"] = v.Direction;
  m["region"] = region.Slug;
  return m;
}

}  // namespace velora::bandwidth
