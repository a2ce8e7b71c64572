#pragma once

// For the update tests: a publisher with fresh keys, and a loopback HTTPS server that
// serves what it publishes under /downloads/.

#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "../probe/http_test_server.h"
#include "update/sign.h"
#include "update/update.h"

namespace velora::update::testing {

using testkit::TempDir;
using testkit::TestHTTPServer;
using testkit::TestResponse;

// Writes text to p with the permission bits of mode (the owner's alone count on Windows).
inline std::string writeText(const std::filesystem::path& p, const std::string& text,
                             unsigned mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  std::error_code ec;
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode),
                               std::filesystem::perm_options::replace, ec);
  return p.string();
}

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key pair in a PEM file of dir, and its public half as a build takes it.
struct Key {
  std::string pem;
  std::string pub;
  Key(const std::filesystem::path& dir, const std::string& name) {
    auto kp = generateKeyPair();
    if (!kp) throw std::runtime_error(kp.error().text());
    pem = writeText(dir / name, kp->privatePem, 0600);
    pub = kp->publicKey;
  }
  std::string sign(std::string_view body) const {
    auto s = signWithKeyFile(pem, body);
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
};

// Files served by path ("/downloads/latest.json" …); anything else is 404.
class Site {
 public:
  Site()
      : id_(ca_.issue()),
        srv_([this](const testkit::TestRequest& r) { return answer(r); }, {&id_}) {
    caFile_ = ca_.writePem(dir_.path());
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    files_[path] = TestResponse::with(200, std::move(body));
  }
  void putResponse(const std::string& path, TestResponse r) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(r);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(srv_.port()); }
  std::string base() const { return "https://" + host() + "/downloads/"; }
  const std::string& caFile() const { return caFile_; }
  std::vector<testkit::TestRequest> requests() const { return srv_.requests(); }

 private:
  TestResponse answer(const testkit::TestRequest& r) {
    std::lock_guard lk(mu_);
    auto it = files_.find(r.target.substr(0, r.target.find('?')));
    return it == files_.end() ? TestResponse::with(404, "not here") : it->second;
  }
  TempDir dir_;
  testkit::TestCA ca_;
  testkit::TLSIdentity id_;
  std::mutex mu_;
  std::map<std::string, TestResponse> files_;
  std::string caFile_;
  TestHTTPServer srv_;  // last: answers only once the rest exists
};

}  // namespace velora::update::testing
