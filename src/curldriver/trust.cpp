#include "curldriver/trust.h"

namespace velora::curldriver {

void trustRoots(CURL* e, const std::string& caFile) {
  if (!caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    return;
  }
#ifdef _WIN32
  // curl copies the "ROOT" store (crypt32) into the connection's OpenSSL store.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
}

}  // namespace velora::curldriver
