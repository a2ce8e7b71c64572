#pragma once

// The files an export writes: the document itself and the temporary copy a browser prints
// from (document_linux.cpp, document_windows.cpp).

#include <string>

#include "base/error.h"

namespace velora::report {

// Writes body to path whole, readable by everyone (it is a document to share). Errors read
// "open PATH: …" or "write PATH: …".
Error writeDocument(const std::string& path, const std::string& body);

// Whether path is a file with something in it.
bool nonEmptyFile(const std::string& path);

// Removes path; one that is not there is no error.
void removeDocument(const std::string& path);

// The copy of the report the browser prints from, "vl-report-*.html" in dir (the current
// folder when dir is empty); removed when the export ends.
class TempCopy {
 public:
  TempCopy(const std::string& dir, const std::string& body);
  ~TempCopy();
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  // Empty when no file could be made; error() then says why.
  const std::string& path() const { return path_; }
  const Error& error() const { return err_; }

 private:
  std::string path_;
  Error err_;
};

}  // namespace velora::report
