#pragma once

// Reads a test database through a read-only connection of its own, every value as text
// ("NULL" for NULL), so assertions compare what a user of the file would see. Waits up to
// 5 s for a writer, so it can read beside a running agent.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace velora::scheduler::testing {

using Rows = std::vector<std::vector<std::string>>;

inline Rows dbRows(const std::string& path, const std::string& sql) {
  sqlite3* h = nullptr;
  Rows out;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_exec(
        h, sql.c_str(),
        [](void* o, int n, char** v, char**) {
          std::vector<std::string> r;
          for (int i = 0; i < n; ++i) r.push_back(v[i] ? v[i] : "NULL");
          static_cast<Rows*>(o)->push_back(r);
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(h);
  return out;
}

}  // namespace velora::scheduler::testing
