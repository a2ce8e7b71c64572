#pragma once

// For tests and benchmarks: a throw-away CA and a certificate for localhost in a folder
// of their own, removed afterwards.

#include <string>
#include <vector>

namespace velora::testserver {

class TempCerts {
 public:
  explicit TempCerts(const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"});
  ~TempCerts();
  TempCerts(const TempCerts&) = delete;
  TempCerts& operator=(const TempCerts&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace velora::testserver
