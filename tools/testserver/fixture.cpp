/*
 * Makes a private temporary directory, has writeCertFiles fill it and deletes the whole tree on
 * destruction; if mkdtemp fails, dir_ stays empty and nothing is removed.
 */
#include "testserver/fixture.h"

#include <stdlib.h>

#include <filesystem>

#include "testserver/certgen.h"

namespace velora::testserver {

TempCerts::TempCerts(const std::vector<std::string>& names) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velora-certs-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  ok_ = !writeCertFiles(dir_, names);
}

TempCerts::~TempCerts() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace velora::testserver
