#pragma once

#include <openssl/x509.h>

namespace velora::probe {

// Adds the certificates the system trusts to verify servers with: OpenSSL's default
// certificate file and folder on Linux (SSL_CERT_FILE and SSL_CERT_DIR may point
// elsewhere), the "ROOT" system store on Windows. False when none could be added.
bool loadSystemTrust(X509_STORE* store);

}  // namespace velora::probe
