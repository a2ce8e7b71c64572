#include "store/query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>

namespace velora::store {
namespace {

struct MemoryDb {
  sqlite3* db = nullptr;
  MemoryDb() { sqlite3_open(":memory:", &db); }
  ~MemoryDb() {
    cache.clear();
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK) << "every kept statement is finalised";
  }
  std::mutex mu;
  StmtCache cache;
  Conn conn() { return Conn(std::unique_lock(mu), db, &cache); }
};

TEST(StmtCache, KeptStatementsStartFreshEachTime) {
  MemoryDb m;
  auto c = m.conn();
  ASSERT_FALSE(c.execScript("CREATE TABLE t (k INTEGER, v TEXT)"));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        c.exec("INSERT INTO t (k, v) VALUES (?, ?)", {int64_t(i), "v" + std::to_string(i)}));
  // A first-row read leaves its statement mid-way; the next use starts from the top.
  for (int round = 0; round < 2; ++round) {
    int64_t first = -1;
    auto got = c.queryRow("SELECT k FROM t ORDER BY k", {}, [&](const Row& r) {
      first = r.int64(0);
      return Error();
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(first, 0) << "round " << round;
  }
  // The same text inside its own row callback runs on a statement of its own.
  int outer = 0, inner = 0;
  auto err = c.query("SELECT k FROM t WHERE k >= ?", {int64_t(1)}, [&](const Row&) {
    ++outer;
    return c.query("SELECT k FROM t WHERE k >= ?", {int64_t(0)}, [&](const Row&) {
      ++inner;
      return Error();
    });
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 6);
  // A statement that fails to prepare is not kept, and says why.
  auto bad = c.exec("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace velora::store
