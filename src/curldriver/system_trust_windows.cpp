// Windows keeps the roots it trusts in its certificate stores, not in files OpenSSL
// knows of: the "ROOT" system store (the machine's and the user's trusted roots, with
// those Windows Update has added so far) is copied into the OpenSSL store.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <openssl/err.h>

#include "curldriver/trust.h"

namespace velora::curldriver {

bool loadSystemTrust(X509_STORE* store) {
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return false;
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(sys, nullptr); c;
       c = CertEnumCertificatesInStore(sys, c)) {
    if (c->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;  // one the parser cannot read is left out, not the whole store
    // A certificate already in the store (the same root in two places) is no failure.
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(sys, 0);
  ERR_clear_error();
  return added > 0;
}

// The roots live in the system's certificate store, not in a file to watch.
std::string systemTrustFile() {
  return {};
}

}  // namespace velora::curldriver
