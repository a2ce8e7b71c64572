#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "store/query.h"

struct sqlite3;

namespace velora::store {

// The error of every call on a store that has been closed.
inline constexpr const char* kErrClosed = "sql: database is closed";

// How long a sample waits in memory before the writer commits it.
inline constexpr Duration kWriteDelay = std::chrono::milliseconds(500);
// Samples kept in memory while the database cannot be written (about an hour of the
// agent's writes); beyond it the oldest are dropped.
inline constexpr size_t kMaxQueuedRows = 50'000;

// Current wall-clock time (of the given clock) in Unix milliseconds, truncated.
int64_t nowMS(const Clock& clock = Clock::real());

// One row of the events table. Active while ClearedTS is absent.
struct Event {
  int64_t ID = 0;
  SysTime TS;
  std::string Kind;
  std::string Severity;
  std::string Title;
  std::string Detail;
  std::optional<SysTime> ClearedTS;
};

// The condition a statistics query appends to its WHERE clause to leave out the samples
// taken while the agent loaded the line itself, with the arguments it needs, in order.
struct Exclusion {
  std::string sql;
  std::vector<int64_t> args;
};

class SelfLoadWindows;

// The measurement store: one SQLite database, one connection, every statement serialised
// through it. Safe to call from every thread. After Close every call fails with
// kErrClosed, so loops still running during shutdown only log a failed write.
//
// Sample writes do not wait for the disk: each row is stamped when it is handed in and
// queued, and the store's writer thread commits the queue within kWriteDelay, many rows in
// one transaction. A database that cannot be written (a full disk, another process
// holding it locked past the busy timeout) therefore never stalls the measuring threads,
// and the rows wait in memory (up to kMaxQueuedRows, the oldest dropped beyond) until it
// can be written again. Every read, event and retention run first writes what waits, so
// a caller always reads the samples it handed in.
class Store {
 public:
  // Opens (creating if needed) the database at path and brings its schema up. The clock
  // stamps every write and event and drives retention and the self-load windows; it must
  // outlive the store.
  static Result<std::shared_ptr<Store>> Open(const std::string& path,
                                             const Clock& clock = Clock::real());
  // Opens an existing database for reading alone, beside a running agent or after it:
  // nothing is created, migrated, written or checkpointed, so a running agent's
  // write-ahead log is left to it. Every write fails.
  static Result<std::shared_ptr<Store>> OpenReadOnly(const std::string& path,
                                                     const Clock& clock = Clock::real());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes the queued samples, then closes the connection once any running statement has
  // finished. Closing again is a no-op.
  Error Close();

  // Writes the queued samples now.
  Error Flush();
  // Samples handed in and not yet written.
  size_t queued();

  // The id of (kind, addr), creating the row when missing; stable for the database's life.
  Result<int64_t> TargetID(std::string_view kind, std::string_view addr);

  // Sample writes. Round trips are stored in whole microseconds, truncated, and as NULL
  // when the sample failed.
  Error WritePing(int64_t targetID, Duration rtt, bool ok);
  Error WritePingAt(SysTime at, int64_t targetID, Duration rtt, bool ok);
  Error WriteTraceHop(int64_t targetID, int hopNo, std::string_view hopIP, Duration rtt, bool ok);
  Error WriteWifi(bool connected, std::string_view ssid, std::string_view bssid, int rssi,
                  int noise, int channel, std::string_view band, double txRateMbps);
  Error WriteDNS(bool ok, double ms);
  Error WriteNet(double rxMbps, double txMbps);
  Error WriteSys(double cpuPct, double memPct);
  Error WriteUDPStats(std::string_view region, int sent, int recv, Duration rttAvg, Duration rttP95,
                      Duration jitter);
  Error WriteBWTest(std::string_view region, std::string_view dir, int64_t bytes, Duration transfer,
                    double mbps, double idleRttMs, double loadedRttMs);
  // Phases in microseconds; a negative transfer or last-byte time means the body was not
  // read and is stored as NULL.
  Error WriteAppHTTP(int64_t targetID, int64_t dnsUs, int64_t tcpUs, int64_t tlsUs, int64_t latUs,
                     int64_t xferUs, int64_t ttfbUs, int64_t ttlbUs, int status, bool ok);

  // Events: at most one active row per kind.
  // True when a new row was inserted; false when the kind already had an active one.
  Result<bool> RaiseEvent(std::string_view kind, std::string_view severity, std::string_view title,
                          std::string_view detail);
  // True when an active row of the kind was cleared.
  Result<bool> ClearEvent(std::string_view kind);
  // Records a happening, stored already cleared.
  Error LogEvent(std::string_view kind, std::string_view severity, std::string_view title,
                 std::string_view detail);
  Result<std::optional<Event>> ActiveEvent(std::string_view kind);
  // While the kind is active, keeps its detail at the worst figure seen (higher is worse):
  // true when worst beat the figure recorded and the detail was replaced. The first figure
  // recorded for a row only becomes its worst; the detail it was raised with stays.
  Result<bool> WorsenEvent(std::string_view kind, std::string_view detail, double worst);
  // Events raised at or after since, newest first, at most 200.
  Result<std::vector<Event>> EventsSince(SysTime since);
  // Active events first, then the rest, each newest first; at most n.
  Result<std::vector<Event>> RecentEvents(int n);

  // One retention run: rolls raw pings older than two days up per minute, prunes every
  // table by its age and truncates the write-ahead log.
  Error Retain();
  Error RetainAt(SysTime now);

  // Marks the start of a speed test; the returned operation marks its end. Statistics
  // leave out the samples of the window until an hour after it ended.
  std::function<void()> BeginSelfLoad();
  // The self-load condition for a statistics query over the given time column.
  Exclusion exclude(std::string_view column);

 private:
  // The read queries (statistics, series, hop table) live in their own sources beside the
  // store and reach the connection through this.
  friend Result<Conn> readConn(Store& st);

  Store(sqlite3* db, const Clock& clock);

  // The connection under the store's lock, or kErrClosed. The queued samples are written
  // first (unless the last attempt failed moments ago: then only the writer retries).
  Result<Conn> conn();
  // The connection without writing the queue first (the writer's own use).
  Result<Conn> rawConn();
  // Queues one sample row; fails only once the store is closed.
  Error queueRow(const char* sql, Args args);
  // Writes what waits, in one transaction; on failure the rows go back to the queue.
  Error writeQueued(Conn& c);
  void writerLoop();
  int64_t nowMs() const { return nowMS(*clock_); }
  static Result<std::optional<Event>> activeEvent(Conn& c, std::string_view kind);
  static Result<std::vector<Event>> events(Conn& c, std::string_view sql, const Args& args);

  std::mutex mu_;
  sqlite3* db_;
  StmtCache stmts_;  // under mu_
  const Clock* clock_;
  std::shared_ptr<SelfLoadWindows> selfLoad_;

  // The samples waiting to be written, oldest first, and the writer's state. Taken after
  // mu_ when both are held.
  struct QueuedRow {
    const char* sql;
    Args args;
  };
  std::mutex queueMu_;
  // A plain condition variable and flag: the writer's stop never goes through a stop
  // callback, whose hand-over MinGW's C++ library can lose (a Close that never returned).
  std::condition_variable queueCv_;
  std::deque<QueuedRow> queue_;
  bool closed_ = false;
  bool stopWriter_ = false;
  // Set while writing fails; callers then leave the retrying to the writer.
  bool failing_ = false;
  int64_t dropped_ = 0;
  log::Throttle throttle_;
  std::thread writer_;  // last: started once everything it uses exists
};

}  // namespace velora::store
