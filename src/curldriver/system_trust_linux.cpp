#include <cstdlib>

#include "curldriver/trust.h"

namespace velora::curldriver {

bool loadSystemTrust(X509_STORE* store) {
  // Debian's ca-certificates, where OpenSSL looks by default.
  return X509_STORE_set_default_paths(store) == 1;
}

std::string systemTrustFile() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) return env;
  return X509_get_default_cert_file();
}

}  // namespace velora::curldriver
