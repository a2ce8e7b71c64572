#pragma once

// The store's statement helper: binds arguments, steps rows and reads nullable columns
// over the one connection, always while the store's lock is held. Only the store's own
// sources (and its tests) use it; everyone else goes through Store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velora::store {

// One value bound to a placeholder. Booleans bind as 1 or 0, an empty optional as NULL.
class Arg {
 public:
  Arg(std::nullptr_t) {}                           // NOLINT(google-explicit-constructor)
  Arg(bool v) : v_(int64_t{v ? 1 : 0}) {}          // NOLINT(google-explicit-constructor)
  Arg(int v) : v_(int64_t{v}) {}                   // NOLINT(google-explicit-constructor)
  Arg(int64_t v) : v_(v) {}                        // NOLINT(google-explicit-constructor)
  Arg(double v) : v_(v) {}                         // NOLINT(google-explicit-constructor)
  Arg(std::string_view v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Arg(const char* v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)
  Arg(const std::string& v) : v_(v) {}             // NOLINT(google-explicit-constructor)
  template <class T>
  Arg(const std::optional<T>& v) {  // NOLINT(google-explicit-constructor)
    if (v) *this = Arg(*v);
  }

  // SQLite's storage classes, less BLOB: NULL, INTEGER, REAL, TEXT.
  using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Args = std::vector<Arg>;

// The current result row of a statement; valid only inside the callback that receives it.
// Column numbers start at 0. The plain readers give 0 or the empty text for NULL.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}

  int columns() const;
  bool isNull(int col) const;
  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<int64_t> optInt64(int col) const;
  std::optional<double> optReal(int col) const;
  std::optional<std::string> optText(int col) const;
  // The column as stored, whatever its declared type (a BLOB reads as text).
  Arg::Value value(int col) const;

 private:
  sqlite3_stmt* s_;
};

// Called once per result row; an error ends the walk and is returned by the query.
using RowFunc = std::function<Error(const Row&)>;

// Prepared statements kept for the life of the connection, by their text: the loops run
// the same few statements every second, and parsing them again each time cost more than
// running them. Used only under the store's lock; clear() before the connection closes.
class StmtCache {
 public:
  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { clear(); }
  // The statement for sql, prepared on first use; nothing when it is in use already (a
  // row callback running the same text), and the caller then prepares its own.
  sqlite3_stmt* take(sqlite3* db, std::string_view sql);
  // Hands a statement back, reset and without bindings.
  void give(sqlite3_stmt* s);
  void clear();

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  std::unordered_map<std::string, Entry> stmts_;
};

// The connection, held under the store's lock for as long as this object lives. No
// statement runs past the call that runs it, so nothing outlives the lock.
class Conn {
 public:
  Conn(std::unique_lock<std::mutex> lock, sqlite3* db, StmtCache* cache = nullptr)
      : lock_(std::move(lock)), db_(db), cache_(cache) {}
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  // Runs one statement to its end (result rows are skipped); returns the rows changed by
  // an INSERT, UPDATE or DELETE.
  Result<int64_t> exec(std::string_view sql, const Args& args = {});
  // Calls fn for every result row.
  Error query(std::string_view sql, const Args& args, const RowFunc& fn);
  // Calls fn for the first result row only; false when there was none.
  Result<bool> queryRow(std::string_view sql, const Args& args, const RowFunc& fn);
  // Runs several statements without arguments, as one text.
  Error execScript(const char* sql);

  int64_t lastInsertId() const;
  sqlite3* handle() const { return db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_;
  StmtCache* cache_;
};

// The error of the connection's last failed call, in SQLite's own words.
Error sqliteError(sqlite3* db);

}  // namespace velora::store
