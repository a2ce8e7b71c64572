#pragma once

// Reads a test database through a connection of its own, every value as text ("NULL"
// for NULL), so assertions compare what a user of the file would see.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace velora::scheduler::testing {

using Rows = std::vector<std::vector<std::string>>;

inline Rows dbRows(const std::string& path, const std::string& sql) {
  sqlite3* h = nullptr;
  Rows out;
  if (sqlite3_open(path.c_str(), &h) == SQLITE_OK) {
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
