#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../base/portable.h"
#include "base/clock.h"
#include "store/query.h"
#include "store/store.h"

namespace velora::store::testing {

// A fresh folder per test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    path_ = test::makeTempDir("velora-store");
    if (path_.empty()) throw std::runtime_error("no temporary folder");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A second connection to the database file, for looking at what the store wrote and for
// planting rows the store's own operations never write. Given the store, it has the store
// write its queued samples before each look, as a reader of the file some moments later
// would find them.
class RawDb {
 public:
  explicit RawDb(const std::string& path, std::shared_ptr<Store> st = nullptr)
      : st_(std::move(st)) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("open " + path);
    sqlite3_busy_timeout(raw, 5000);
  }

  Conn conn() { return Conn(std::unique_lock(mu_), db_.get()); }

  void exec(const std::string& sql, const Args& args = {}) {
    auto r = conn().exec(sql, args);
    if (!r) throw std::runtime_error(sql + ": " + r.error().text());
  }

  // Every row of the query, columns joined by "|", NULL spelt out, so a test can compare a
  // whole row with one text.
  std::vector<std::string> rows(const std::string& sql, const Args& args = {}) {
    if (st_) (void)st_->Flush();
    std::vector<std::string> out;
    auto err = conn().query(sql, args, [&](const Row& r) {
      std::string line;
      for (int i = 0; i < r.columns(); ++i) {
        if (i) line += '|';
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::nullptr_t>)
                line += "NULL";
              else
                line += fmt::format("{}", v);
            },
            r.value(i));
      }
      out.push_back(std::move(line));
      return Error{};
    });
    if (err) throw std::runtime_error(sql + ": " + err.text());
    return out;
  }

  int64_t count(const std::string& table) {
    auto r = rows("SELECT COUNT(*) FROM " + table);
    return std::stoll(r.at(0));
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::mutex mu_;
  std::shared_ptr<Store> st_;
};

// A store on a fresh database, stamped by a clock the test moves.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Store::Open(path(), clock_);
    ASSERT_TRUE(r) << r.error().text();
    st_ = *r;
  }
  void TearDown() override {
    if (st_) {
      EXPECT_FALSE(st_->Close()) << "close";
    }
  }

  std::string path() const { return dir_.file("agent.db"); }
  RawDb raw() const { return RawDb(path(), st_); }
  int64_t nowMs() const { return unixMs(clock_.now()); }

  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<Store> st_;
};

}  // namespace velora::store::testing
