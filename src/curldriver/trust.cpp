#include "curldriver/trust.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

namespace velora::curldriver {
namespace {

// What tells one state of a file from the next: a file replaced (a new inode), rewritten
// in place (size, modification time) or gone.
struct FileId {
  bool exists = false;
  uint64_t dev = 0, ino = 0;
  uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const FileId&) const = default;
};

FileId identify(const std::string& path) {
  FileId id;
  if (path.empty()) return id;
  std::error_code ec;
  std::filesystem::path p(path);
  id.size = std::filesystem::file_size(p, ec);
  if (ec) return {};
  id.modified = std::filesystem::last_write_time(p, ec);
  if (ec) return {};
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
  }
#endif
  id.exists = true;
  return id;
}

// One store and the file it was read from ("" for the system's set).
class Source {
 public:
  explicit Source(std::string file) : file_(std::move(file)) {}

  std::shared_ptr<X509_STORE> current() {
    std::lock_guard lk(mu_);
    const std::string watched = file_.empty() ? systemTrustFile() : file_;
    FileId now = identify(watched);
    // Unchanged, or gone (a bundle being replaced, a test's file removed): keep what was read.
    if (store_ && (now == builtFrom_ || !now.exists)) return store_;
    std::shared_ptr<X509_STORE> s(X509_STORE_new(), &X509_STORE_free);
    if (!s) return store_;
    bool loaded = file_.empty() ? loadSystemTrust(s.get())
                                : X509_STORE_load_file(s.get(), file_.c_str()) == 1;
    ERR_clear_error();
    // A file caught half written fails here; the next connection tries it again.
    if (!loaded) return store_;
    store_ = std::move(s);
    builtFrom_ = now;
    return store_;
  }

  void forget() {
    std::lock_guard lk(mu_);
    store_.reset();
    builtFrom_ = {};
  }

 private:
  std::mutex mu_;
  const std::string file_;
  std::shared_ptr<X509_STORE> store_;
  FileId builtFrom_;
};

// Every source by file name, and the process's setting. Sources live as long as the
// process: connections hold a pointer to theirs, and there are only as many as files named.
class Registry {
 public:
  Source* source(const std::string& file) {
    std::lock_guard lk(mu_);
    const std::string& name = file.empty() ? setting_ : file;
    auto it = sources_.find(name);
    if (it == sources_.end()) it = sources_.emplace(name, std::make_unique<Source>(name)).first;
    return it->second.get();
  }
  void set(const std::string& file) {
    Source* s = nullptr;
    {
      std::lock_guard lk(mu_);
      setting_ = file;
      auto it = sources_.find(file);
      if (it != sources_.end()) s = it->second.get();
    }
    if (s) s->forget();
  }
  std::string setting() {
    std::lock_guard lk(mu_);
    return setting_;
  }

 private:
  std::mutex mu_;
  std::string setting_;
  std::map<std::string, std::unique_ptr<Source>> sources_;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Whether curl hands its OpenSSL context to the callback below; any other TLS library
// gets the file names and loads them itself.
bool curlUsesOpenSSL() {
  static const bool yes = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && v->ssl_version && std::string_view(v->ssl_version).starts_with("OpenSSL");
  }();
  return yes;
}

// Called by curl for each new TLS connection, after it has set up the context: the
// shared store goes in, looked at again in case its file changed.
CURLcode installTrust(CURL*, void* sslctx, void* source) {
  auto store = static_cast<Source*>(source)->current();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store.get());
  return CURLE_OK;
}

}  // namespace

void setCAFile(const std::string& path) {
  registry().set(path);
}

std::string caFile() {
  return registry().setting();
}

std::shared_ptr<X509_STORE> trustStore(const std::string& file) {
  return registry().source(file)->current();
}

void trustRoots(CURL* e, const std::string& file) {
  if (curlUsesOpenSSL()) {
    Source* source = registry().source(file);
    // Read before the transfer's clock starts, so a first connection does not count it.
    (void)source->current();
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &installTrust);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, source);
    return;
  }
  std::string name = file.empty() ? caFile() : file;
  if (!name.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, name.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    return;
  }
#ifdef _WIN32
  // curl copies the "ROOT" store (crypt32) into the connection's store.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
}

bool trustRoots(SSL_CTX* ctx, const std::string& file) {
  auto store = trustStore(file);
  if (!store) return false;
  SSL_CTX_set1_cert_store(ctx, store.get());
  return true;
}

}  // namespace velora::curldriver
