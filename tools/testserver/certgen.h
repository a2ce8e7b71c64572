#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velora::testserver {

// A certificate and its private key, both PEM.
struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
};

// A throw-away certificate authority (P-256, valid a week) for a lab or a test.
Result<KeyPair> makeCA(const std::string& commonName);
// A server certificate signed by ca for the given DNS names and address literals.
Result<KeyPair> makeServerCert(const KeyPair& ca, const std::vector<std::string>& names);

// Writes ca.pem, cert.pem (server certificate followed by the CA) and key.pem into dir.
Error writeCertFiles(const std::string& dir, const std::vector<std::string>& names);

}  // namespace velora::testserver
