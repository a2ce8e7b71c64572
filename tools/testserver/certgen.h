#pragma once

// The one certificate authority of the test server's tools and of the tests: made at run
// time (P-256 keys, valid a week, trusted by nobody until a test or a lab says so), it
// signs server certificates for host names and address literals. `velora-testserver
// make-certs`, the benchmarks, the lab and the unit tests' servers all get their
// certificates here.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velora::testserver {

// A certificate and its private key, both PEM.
struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
};

class CertAuthority {
 public:
  // A new authority with its own key.
  static Result<CertAuthority> create(const std::string& commonName = "Velora test CA");

  // A server certificate for the given DNS names and IPv4/IPv6 literals (its subject
  // alternative names; the first one is also its common name), signed by this authority.
  Result<KeyPair> issue(const std::vector<std::string>& names) const;

  // The authority's own certificate and key.
  const KeyPair& pem() const { return pem_; }

 private:
  struct Keys;
  CertAuthority() = default;
  std::shared_ptr<const Keys> keys_;
  KeyPair pem_;
};

// Writes ca.pem, cert.pem (server certificate followed by the CA) and key.pem into dir:
// a new authority and a certificate of its for names.
Error writeCertFiles(const std::string& dir, const std::vector<std::string>& names);

}  // namespace velora::testserver
