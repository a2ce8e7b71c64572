/*
 * Keeps the events table, in which a row with a NULL cleared_ts is active and any other is closed.
 * Raising inserts an active row unless the kind already has one, worsening replaces its detail
 * once a value passes the recorded worst, and clearing stamps the time and drops that record. A
 * public method takes the connection once and passes it to the private helpers, which must not
 * call conn() again because the lock is not recursive.
 */
#include "store/store.h"

namespace velora::store {
namespace {

// scanEvent reads these by position, id as 0 through cleared_ts as 6, so both must change
// together.
constexpr const char* kEventColumns = "id, ts, kind, severity, title, detail, cleared_ts";
constexpr int kEventsSinceLimit = 200;

Event scanEvent(const Row& r) {
  Event e;
  e.ID = r.int64(0);
  e.TS = fromUnixMs(r.int64(1));
  e.Kind = r.text(2);
  e.Severity = r.text(3);
  e.Title = r.text(4);
  e.Detail = r.text(5);
  if (auto cleared = r.optInt64(6)) e.ClearedTS = fromUnixMs(*cleared);
  return e;
}

}  // namespace

Result<std::vector<Event>> Store::events(Conn& c, std::string_view sql, const Args& args) {
  std::vector<Event> out;
  if (auto err = c.query(sql, args, [&](const Row& r) {
        out.push_back(scanEvent(r));
        return Error{};
      }))
    return err;
  return out;
}

Result<std::optional<Event>> Store::activeEvent(Conn& c, std::string_view kind) {
  std::optional<Event> found;
  auto r = c.queryRow(std::string("SELECT ") + kEventColumns +
                          " FROM events WHERE kind = ? AND cleared_ts IS NULL"
                          " ORDER BY id DESC LIMIT 1",
                      {kind}, [&](const Row& row) {
                        found = scanEvent(row);
                        return Error{};
                      });
  if (!r) return r.error();
  return found;
}

Result<bool> Store::RaiseEvent(std::string_view kind, std::string_view severity,
                               std::string_view title, std::string_view detail) {
  auto c = conn();
  if (!c) return c.error();
  // The check and the insert share one hold of the connection, so a second raise of the
  // kind cannot slip in between them.
  auto active = activeEvent(*c, kind);
  if (!active) return active.error();
  // An event already active keeps its first time, severity, title and detail; the new ones are
  // dropped.
  if (*active) return false;
  auto r = c->exec(
      "INSERT INTO events (ts, kind, severity, title, detail, cleared_ts) "
      "VALUES (?, ?, ?, ?, ?, NULL)",
      {nowMs(), kind, severity, title, detail});
  if (!r) return r.error();
  return true;
}

Result<bool> Store::ClearEvent(std::string_view kind) {
  auto c = conn();
  if (!c) return c.error();
  // Must run before the update: the subquery finds rows by their NULL cleared_ts, and once that is
  // stamped it would match none and leave the event_worst row behind.
  if (auto d = c->exec("DELETE FROM event_worst WHERE event_id IN "
                       "(SELECT id FROM events WHERE kind = ? AND cleared_ts IS NULL)",
                       {kind});
      !d)
    return d.error();
  auto r = c->exec("UPDATE events SET cleared_ts = ? WHERE kind = ? AND cleared_ts IS NULL",
                   {nowMs(), kind});
  if (!r) return r.error();
  return *r > 0;
}

Error Store::LogEvent(std::string_view kind, std::string_view severity, std::string_view title,
                      std::string_view detail) {
  auto c = conn();
  if (!c) return c.error();
  // One clock reading fills both ts and cleared_ts, so the row is closed from the start and never
  // blocks a later raise.
  int64_t now = nowMs();
  return c
      ->exec(
          "INSERT INTO events (ts, kind, severity, title, detail, cleared_ts) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {now, kind, severity, title, detail, now})
      .error();
}

Result<bool> Store::WorsenEvent(std::string_view kind, std::string_view detail, double worst) {
  auto c = conn();
  if (!c) return c.error();
  auto active = activeEvent(*c, kind);
  if (!active) return active.error();
  if (!*active) return false;
  const int64_t id = (*active)->ID;
  std::optional<double> recorded;
  auto got =
      c->queryRow("SELECT worst FROM event_worst WHERE event_id = ?", {id}, [&](const Row& row) {
        recorded = row.real(0);
        return Error{};
      });
  if (!got) return got.error();
  // The first value only sets the baseline: given 40, 35 and 60 in turn, 40 is stored and returns
  // false, 35 changes nothing, and 60 is stored, replaces the detail and returns true.
  if (!recorded) {
    auto r = c->exec("INSERT INTO event_worst (event_id, worst) VALUES (?, ?)", {id, worst});
    if (!r) return r.error();
    return false;
  }
  if (!(worst > *recorded)) return false;
  auto u = c->exec("UPDATE event_worst SET worst = ? WHERE event_id = ?", {worst, id});
  if (!u) return u.error();
  auto r = c->exec("UPDATE events SET detail = ? WHERE id = ?", {detail, id});
  if (!r) return r.error();
  return true;
}

Result<std::optional<Event>> Store::ActiveEvent(std::string_view kind) {
  auto c = conn();
  if (!c) return c.error();
  return activeEvent(*c, kind);
}

Result<std::vector<Event>> Store::EventsSince(SysTime since) {
  auto c = conn();
  if (!c) return c.error();
  // Filters on the time of raising, so an older event is left out even while still active; past
  // the limit the oldest matches are cut.
  return events(*c,
                std::string("SELECT ") + kEventColumns +
                    " FROM events WHERE ts >= ? ORDER BY ts DESC, id DESC LIMIT ?",
                {unixMs(since), kEventsSinceLimit});
}

Result<std::vector<Event>> Store::RecentEvents(int n) {
  auto c = conn();
  if (!c) return c.error();
  // The IS NULL test sorts as 1 or 0, so active rows come first however old and use up places
  // within n.
  return events(*c,
                std::string("SELECT ") + kEventColumns +
                    " FROM events ORDER BY (cleared_ts IS NULL) DESC, id DESC LIMIT ?",
                {n});
}

}  // namespace velora::store
