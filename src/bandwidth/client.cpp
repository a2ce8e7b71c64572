#include "bandwidth/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/thread.h"

namespace velora::bandwidth {

Duration medianDuration(std::vector<Duration> v) {
  if (v.empty()) return Duration::zero();
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<Duration> Prober::once(const Context& ctx) {
  Request req;
  req.path = "/agent/v1/ping";
  auto start = std::chrono::steady_clock::now();
  auto r = client_.Do(ctx, req);
  if (!r) return std::nullopt;
  return std::chrono::steady_clock::now() - start;
}

Duration Prober::median(const Context& ctx, int n, Duration pause) {
  (void)once(ctx);  // opens the connection; its time is not a round trip
  std::vector<Duration> samples;
  for (int i = 0; i < n; ++i) {
    if (auto d = once(ctx)) samples.push_back(*d);
    if (ctx.sleepFor(pause)) break;
  }
  return medianDuration(std::move(samples));
}

Duration medianRTT(const Context& ctx, const Region& region, int n, Duration pause) {
  Prober p(region);
  return p.median(ctx, n, pause);
}

std::pair<Region, Duration> pickRegion(
    const Context& ctx, const std::vector<Region>& regions,
    const std::function<Duration(const Context&, const Region&)>& median,
    const std::function<void(const Region&, Duration)>& onEach) {
  std::optional<std::pair<Region, Duration>> best;
  for (const auto& r : regions) {
    Duration d = median(ctx, r);
    if (onEach) onEach(r, d);
    if (d > Duration::zero() && (!best || d < best->second)) best = {r, d};
  }
  if (best) return *best;
  return {regions.empty() ? Region{} : regions.front(), Duration::zero()};
}

std::pair<Region, Duration> PickRegion(const Context& ctx) {
  return pickRegion(ctx, Regions(),
                    [](const Context& c, const Region& r) { return medianRTT(c, r, 3, 100ms); });
}

std::pair<int64_t, Duration> measuredInterval(SteadyTime start, std::optional<Mark> mark,
                                              SteadyTime end, int64_t total) {
  if (mark && end - mark->at >= kShortestMeasured) return {total - mark->bytes, end - mark->at};
  return {total, end - start};
}

namespace {

// One stream of the phase; no error when the phase's time ran out under it.
Error oneStream(const Context& phase, const Region& region, int64_t bytes, const std::string& dir,
                std::atomic<int64_t>& counter) {
  Client client(region);
  Request req;
  size_t errorBody = 0;
  req.onData = [&](const char*, size_t len, long status) {
    if (status != 200) {
      // A refusal's body is read a little, never counted.
      errorBody += len;
      return errorBody < kErrorBodyLimit;
    }
    if (dir == "down") counter += static_cast<int64_t>(len);
    return true;
  };
  if (dir == "down") {
    req.path = "/agent/v1/down?bytes=" + std::to_string(bytes);
  } else {
    req.method = "POST";
    req.path = "/agent/v1/up";
    req.contentType = "application/octet-stream";
    req.bodyLen = bytes;
    req.body = [&counter, left = bytes](char* buf, size_t len) mutable -> size_t {
      // The transport keeps asking until told the body is over.
      len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), left));
      if (len == 0) return 0;
      // Random payload, so that no compression on the way can shrink it.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(buf), static_cast<int>(len)) != 1) return 0;
      left -= static_cast<int64_t>(len);
      counter += static_cast<int64_t>(len);
      return len;
    };
  }
  auto r = client.Do(phase, req);
  if (!r) return phase.done() ? Error{} : r.error();
  if (r->status != 200) return Error("server said " + r->statusText);
  return {};
}

struct Phase {
  int64_t bytes = 0;
  Duration elapsed{};
  Error err;
};

Phase runStreams(const Context& ctx, const Region& region, int64_t bytes, const std::string& dir) {
  auto [phase, cancel] = withTimeout(ctx, kPhase);
  std::atomic<int64_t> counter{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> errors;  // in the order the streams ended
  int ended = 0;

  const SteadyTime start = std::chrono::steady_clock::now();
  std::vector<std::jthread> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&, p = phase] {
      Error e;
      // A stream that throws ends as a failed stream, so the wait below still ends.
      if (!runGuarded("speed test stream", [&] { e = oneStream(p, region, bytes, dir, counter); }))
        e = Error("the stream stopped on an unexpected fault");
      std::lock_guard lk(mu);
      errors.push_back(e);
      ++ended;
      cv.notify_all();
    });
  }
  std::optional<Mark> mark;
  {
    std::unique_lock lk(mu);
    while (ended < kStreams) {
      cv.wait_for(lk, kProgressTick);
      auto now = std::chrono::steady_clock::now();
      if (!mark && now - start >= kWarmUp) mark = Mark{counter.load(), now};
    }
  }
  const SteadyTime end = std::chrono::steady_clock::now();
  streams.clear();
  cancel();

  Phase out;
  int64_t total = counter.load();
  // Upload bytes count as they leave, before the server has said anything: when every
  // stream was refused, those bytes were not a measurement but a failure.
  bool allRefused = dir == "up" && std::all_of(errors.begin(), errors.end(),
                                               [](const Error& e) { return bool(e); });
  if (total > 0 && !allRefused) {
    auto [b, d] = measuredInterval(start, mark, end, total);
    out.bytes = b;
    out.elapsed = d;
    return out;
  }
  out.elapsed = end - start;
  for (const auto& e : errors)
    if (e) {
      out.err = e;
      return out;
    }
  out.err = Error("no data moved");
  return out;
}

}  // namespace

Result<TransferResult> transfer(const Context& ctx, const Region& region, int64_t bytesPerStream,
                                const std::string& direction) {
  // Ten streams' buffers, TLS states and the prober's are freed by the end of a direction;
  // the heap returns them then rather than keeping them to the agent's exit.
  GiveBackMemoryAtEnd giveBack;
  Prober prober(region);
  Duration idle = prober.median(ctx, 3, 150ms);

  std::mutex mu;
  std::vector<Duration> loaded;
  auto [loadCtx, stopLoad] = withCancel(ctx);
  std::jthread loader([&, lc = loadCtx] {
    runGuarded("speed test latency", [&] {
      while (!lc.done()) {
        if (auto d = prober.once(lc)) {
          std::lock_guard lk(mu);
          loaded.push_back(*d);
        }
        if (lc.sleepFor(kLoadedEvery)) break;
      }
    });
  });

  Phase ph = runStreams(ctx, region, bytesPerStream, direction);
  stopLoad();
  loader.join();
  if (ph.err) return ph.err;

  TransferResult r;
  r.RegionSlug = region.Slug;
  r.Direction = direction;
  r.Bytes = ph.bytes;
  r.Elapsed = ph.elapsed;
  double secs = std::chrono::duration<double>(ph.elapsed).count();
  r.Mbps = secs > 0 ? static_cast<double>(ph.bytes) * 8 / secs / 1e6 : 0;
  r.IdleRTT = idle;
  r.LoadedRTT = medianDuration(loaded);
  return r;
}

}  // namespace velora::bandwidth
