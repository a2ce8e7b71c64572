// Every TLS client here trusts one store, read once and read again when its file changes.
#include "curldriver/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "../probe/http_test_server.h"
#include "base/fd.h"
#include "base/net.h"
#include "base/sockaddr.h"
#include "curldriver/driver.h"

namespace velora::curldriver {
namespace {

using testkit::TempDir;
using testkit::TestCA;
using testkit::TestHTTPServer;
using testkit::TestRequest;
using testkit::TestResponse;

TestResponse ok(const TestRequest&) {
  return TestResponse::with(200, "hello");
}

// One GET through curl with the shared trust; curl's result.
CURLcode fetch(const std::string& url) {
  globalInit();
  Multi m(curl_multi_init());
  Easy e(curl_easy_init());
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(
      e.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) { return size * n; });
  trustRoots(e.get());
  auto out = perform(m.get(), e.get(), Context::background());
  return out.ended == Ended::Finished ? out.result : CURLE_FAILED_INIT;
}

// A handshake of our own with the shared trust, as the troubleshooter makes one; whether
// the server's chain verified.
bool handshakeTrusted(int port) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx || !trustRoots(ctx.get())) return false;
  Fd fd(net::socket(AF_INET, SOCK_STREAM, 0));
  auto to = toSockAddr(IPAddr::v4(127, 0, 0, 1), static_cast<uint16_t>(port));
  if (!fd || !to || ::connect(fd.get(), to->get(), to->len) != 0) return false;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);  // the verdict is read below
  SSL_set_fd(ssl.get(), static_cast<int>(fd.get()));
  bool done = SSL_connect(ssl.get()) == 1;
  bool trusted = done && SSL_get_verify_result(ssl.get()) == X509_V_OK;
  ERR_clear_error();
  return trusted;
}

void writeFile(const std::filesystem::path& p, const std::string& text, bool append = false) {
  std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << text;
}

// Points OpenSSL's default certificate file and folder at a test's own, and back.
class SystemBundle {
 public:
  SystemBundle(const std::string& file, const std::string& dir) {
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    test::setEnv("SSL_CERT_FILE", file);
    test::setEnv("SSL_CERT_DIR", dir);
  }
  ~SystemBundle() {
    for (auto& [name, value] : saved_)
      if (value)
        test::setEnv(name, *value);
      else
        test::unsetEnv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

enum class Change { AppendedInPlace, ReplacedByRename };

TEST(Trust, AnAuthorityAddedToTheBundleIsTrustedFromTheNextConnection) {
  struct Case {
    const char* what;
    bool systemSet;  // the system's bundle (SSL_CERT_FILE) or a file named by setCAFile
    Change change;
  };
  const Case cases[] = {
#ifndef _WIN32
      {"system bundle, appended", true, Change::AppendedInPlace},
      {"system bundle, replaced", true, Change::ReplacedByRename},
#endif
      {"named file, appended", false, Change::AppendedInPlace},
      {"named file, replaced", false, Change::ReplacedByRename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TestCA known("Known CA"), added("Added CA");
    auto bundle = dir.path() / "bundle.pem";
    writeFile(bundle, known.pem());
    std::optional<SystemBundle> sys;
    if (c.systemSet) {
      std::filesystem::create_directory(dir.path() / "certs");
      sys.emplace(bundle.string(), (dir.path() / "certs").string());
      setCAFile("");
    } else {
      setCAFile(bundle.string());
    }
    auto id = added.issue();
    TestHTTPServer srv(ok, {&id});

    EXPECT_EQ(fetch(srv.url("/")), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(handshakeTrusted(srv.port()));
    auto before = trustStore();

    if (c.change == Change::AppendedInPlace) {
      writeFile(bundle, added.pem(), true);
    } else {
      writeFile(dir.path() / "new.pem", known.pem() + added.pem());
      std::filesystem::rename(dir.path() / "new.pem", bundle);
    }
    EXPECT_EQ(fetch(srv.url("/")), CURLE_OK);
    EXPECT_TRUE(handshakeTrusted(srv.port()));
    EXPECT_NE(trustStore().get(), before.get());
    setCAFile("");
  }
}

TEST(Trust, OneStoreIsSharedUntilItsFileChanges) {
  TempDir dir;
  TestCA ca;
  setCAFile(ca.writePem(dir.path()));
  auto id = ca.issue();
  TestHTTPServer srv(ok, {&id});
  auto first = trustStore();
  ASSERT_TRUE(first);
  EXPECT_EQ(fetch(srv.url("/")), CURLE_OK);
  EXPECT_TRUE(handshakeTrusted(srv.port()));
  // Neither the transfer nor the handshake read the file again.
  EXPECT_EQ(trustStore().get(), first.get());

  // A file that cannot be read (caught half written, or gone) keeps the store it had.
  writeFile(dir.path() / "ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB");
  EXPECT_EQ(fetch(srv.url("/")), CURLE_OK);
  EXPECT_EQ(trustStore().get(), first.get());
  std::filesystem::remove(dir.path() / "ca.pem");
  EXPECT_EQ(fetch(srv.url("/")), CURLE_OK);
  EXPECT_TRUE(handshakeTrusted(srv.port()));

  // Naming the file again reads it afresh: gone now, so nothing is trusted.
  setCAFile((dir.path() / "ca.pem").string());
  EXPECT_EQ(trustStore(), nullptr);
  EXPECT_NE(fetch(srv.url("/")), CURLE_OK);
  EXPECT_FALSE(handshakeTrusted(srv.port()));
  setCAFile("");
}

}  // namespace
}  // namespace velora::curldriver
