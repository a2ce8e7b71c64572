/*
 * Runs SQL text against SQLite for the rest of the store. Conn's exec, query and queryRow all go
 * through walk, which obtains a Statement, binds the arguments, steps the rows and passes each to
 * the callback as a Row. The Statement borrows from StmtCache when it can and otherwise prepares a
 * private copy; its destructor returns or finalizes it, whichever way walk ends. The cache has no
 * lock of its own and relies on the one Conn holds.
 */
#include "store/query.h"

#include <sqlite3.h>

#include <memory>

namespace velora::store {
namespace {

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

struct SqliteFree {
  void operator()(char* p) const { sqlite3_free(p); }
};

Result<StmtPtr> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement of the text is compiled; the null last argument discards whatever
  // follows it.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return sqliteError(db);
  // SQLite reports success but gives no statement when the text is blank or just a comment.
  if (!stmt) return Error("store: empty statement");
  return stmt;
}

Error bind(sqlite3* db, sqlite3_stmt* s, const Args& args) {
  // SQLite would run a placeholder left unbound as NULL, so a wrong count is stopped here.
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(s))
    return Error("store: statement takes " + std::to_string(sqlite3_bind_parameter_count(s)) +
                 " arguments, got " + std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(s, idx);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return sqlite3_bind_int64(s, idx, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(s, idx, v);
          } else {
            return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        args[i].value());
    if (rc != SQLITE_OK) return sqliteError(db);
  }
  return {};
}

// A statement from the cache, handed back on every path; or one of its own.
class Statement {
 public:
  Statement(sqlite3* db, StmtCache* cache, std::string_view sql)
      : cache_(cache), cached_(cache ? cache->take(db, sql) : nullptr) {
    // A null from the cache means either a busy entry or SQL that failed to prepare. Preparing
    // again serves both: the first gets its own statement, the second yields the error text.
    if (!cached_) {
      auto p = prepare(db, sql);
      if (p)
        own_ = std::move(*p);
      else
        err_ = p.error();
    }
  }
  ~Statement() {
    if (cached_) cache_->give(cached_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return cached_ ? cached_ : own_.get(); }
  const Error& error() const { return err_; }

 private:
  StmtCache* cache_;
  sqlite3_stmt* cached_;
  StmtPtr own_;
  Error err_;
};

// Steps every row through fn (or only the first when firstOnly); reports whether a row came.
Result<bool> walk(sqlite3* db, StmtCache* cache, std::string_view sql, const Args& args,
                  const RowFunc* fn, bool firstOnly) {
  Statement stmt(db, cache, sql);
  if (stmt.error()) return stmt.error();
  if (auto err = bind(db, stmt.get(), args)) return err;
  bool any = false;
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return any;
    if (rc != SQLITE_ROW) return sqliteError(db);
    any = true;
    if (fn) {
      if (auto err = (*fn)(Row(stmt.get()))) return err;
    }
    // The statement is still in the middle of its result here; Statement's destructor resets or
    // finalizes it, which ends the read.
    if (firstOnly) return true;
  }
}

}  // namespace

sqlite3_stmt* StmtCache::take(sqlite3* db, std::string_view sql) {
  auto [it, fresh] = stmts_.try_emplace(std::string(sql));
  Entry& e = it->second;
  if (fresh) {
    auto p = prepare(db, sql);
    if (!p) {
      // Without this, an entry with a null statement would stay and be handed out for the same
      // text next time.
      stmts_.erase(it);
      return nullptr;
    }
    e.stmt = p->release();
  }
  if (e.busy) return nullptr;
  e.busy = true;
  return e.stmt;
}

void StmtCache::give(sqlite3_stmt* s) {
  // The result is ignored because reset only repeats the failure of the last step, which walk has
  // already returned. Reset keeps the bindings, hence the separate call after it.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  for (auto& [sql, e] : stmts_)
    if (e.stmt == s) e.busy = false;
}

// Finalizes busy entries too, so no Statement may still be borrowing one.
void StmtCache::clear() {
  for (auto& [sql, e] : stmts_) sqlite3_finalize(e.stmt);
  stmts_.clear();
}

Error sqliteError(sqlite3* db) {
  if (!db) return Error("out of memory");
  return Error(sqlite3_errmsg(db));
}

int Row::columns() const {
  return sqlite3_column_count(s_);
}

bool Row::isNull(int col) const {
  return sqlite3_column_type(s_, col) == SQLITE_NULL;
}

int64_t Row::int64(int col) const {
  return sqlite3_column_int64(s_, col);
}

double Row::real(int col) const {
  return sqlite3_column_double(s_, col);
}

std::string Row::text(int col) const {
  // Text is fetched before its byte count, since the fetch may convert the value and change its
  // length. Using the count keeps any embedded zero bytes.
  const auto* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

std::optional<int64_t> Row::optInt64(int col) const {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}

std::optional<double> Row::optReal(int col) const {
  if (isNull(col)) return std::nullopt;
  return real(col);
}

std::optional<std::string> Row::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

Arg::Value Row::value(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return int64(col);
    case SQLITE_FLOAT:
      return real(col);
    default:
      return text(col);
  }
}

Result<int64_t> Conn::exec(std::string_view sql, const Args& args) {
  auto r = walk(db_, cache_, sql, args, nullptr, false);
  if (!r) return r.error();
  // SQLite leaves this count untouched for statements other than INSERT, UPDATE and DELETE, so
  // after a BEGIN, for example, it still shows an earlier change.
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Error Conn::query(std::string_view sql, const Args& args, const RowFunc& fn) {
  return walk(db_, cache_, sql, args, &fn, false).error();
}

Result<bool> Conn::queryRow(std::string_view sql, const Args& args, const RowFunc& fn) {
  return walk(db_, cache_, sql, args, &fn, true);
}

Error Conn::execScript(const char* sql) {
  char* raw = nullptr;
  // Stops at the first statement that fails; those before it keep their effect unless the script
  // opened a transaction.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &raw);
  std::unique_ptr<char, SqliteFree> msg(raw);
  if (rc == SQLITE_OK) return {};
  return Error(msg ? msg.get() : sqlite3_errstr(rc));
}

int64_t Conn::lastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

}  // namespace velora::store
