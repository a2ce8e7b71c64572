/*
 * Builds X.509 certificates with OpenSSL: a self-signed authority, then server certificates signed
 * by it, handed back as PEM text or written to a directory. Both kinds go through sign(), where a
 * null issuer selects the authority's extensions and any other issuer the server's. The authority
 * holds its live key and certificate in Keys, so create() has to succeed before issue() can sign
 * with them.
 */
#include "testserver/certgen.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "base/net.h"

namespace velora::testserver {
namespace {

// One deleter with an overload per OpenSSL type, so that Ptr<T> picks the matching free function
// at compile time.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The memory BIO still owns data and the text has no terminating null, so it is copied out by
  // length before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

KeyPair pemOf(X509* x, EVP_PKEY* key) {
  Ptr<BIO> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x);
  // The null cipher and passphrase arguments leave the private key unencrypted in the PEM text.
  PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return KeyPair{bioText(cb.get()), bioText(kb.get())};
}

bool isAddress(const std::string& name) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

// A certificate for key, signed by issuerKey as issuer (itself when issuer is null: the
// authority's own certificate).
Result<Ptr<X509>> sign(const std::string& cn, const std::vector<std::string>& names, EVP_PKEY* key,
                       X509* issuer, EVP_PKEY* issuerKey) {
  Ptr<X509> x(X509_new());
  if (!x) return Error("certificate: out of memory");
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("certificate: no random serial");
  // With the top bit clear the serial encodes as a positive integer of at most 16 bytes, without
  // an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a peer whose clock runs slightly behind does not
  // reject a fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context supplies the keys behind "hash" and "keyid", so the public key must be set on x
  // before extensions are added.
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    // X509_add_ext stores a copy, so ext remains owned here and is freed on return.
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
    return ext && X509_add_ext(x.get(), ext.get(), -1) == 1;
  };
  bool ok = add(NID_subject_key_identifier, "hash");
  if (!issuer) {
    ok &= add(NID_basic_constraints, "critical,CA:TRUE");
    ok &= add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      san += (isAddress(n) ? "IP:" : "DNS:") + n;
    }
    // Copied from the issuer's subject key identifier, which is why the authority must carry that
    // extension too.
    ok &= add(NID_authority_key_identifier, "keyid:always");
    ok &= add(NID_basic_constraints, "critical,CA:FALSE");
    ok &= add(NID_key_usage, "critical,digitalSignature");
    ok &= add(NID_ext_key_usage, "serverAuth");
    // An empty names list gives a certificate without alternative names rather than an empty
    // extension.
    if (!san.empty()) ok &= add(NID_subject_alt_name, san);
  }
  if (!ok) return Error("certificate: bad extension");
  if (X509_sign(x.get(), issuerKey, EVP_sha256()) <= 0) return Error("certificate: signing failed");
  return x;
}

}  // namespace

// Shared as const between copies of a CertAuthority, and freed with the last of them.
struct CertAuthority::Keys {
  Ptr<EVP_PKEY> key;
  Ptr<X509> cert;
};

Result<CertAuthority> CertAuthority::create(const std::string& commonName) {
  auto keys = std::make_shared<Keys>();
  keys->key.reset(EVP_EC_gen("P-256"));
  if (!keys->key) return Error("certificate: no key");
  auto cert = sign(commonName, {}, keys->key.get(), nullptr, keys->key.get());
  if (!cert) return cert.error();
  keys->cert = std::move(*cert);
  CertAuthority ca;
  // Must run before keys is moved into ca.keys_, which leaves the local pointer null.
  ca.pem_ = pemOf(keys->cert.get(), keys->key.get());
  ca.keys_ = std::move(keys);
  return ca;
}

Result<KeyPair> CertAuthority::issue(const std::vector<std::string>& names) const {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Error("certificate: no key");
  auto cert = sign(names.empty() ? "velora test server" : names.front(), names, key.get(),
                   keys_->cert.get(), keys_->key.get());
  if (!cert) return cert.error();
  return pemOf(cert->get(), key.get());
}

// Puts no CA key on disk, so nothing more can be signed by this authority once the call returns.
// The directory must already exist, since ofstream does not create it, and files written before a
// failure stay behind.
Error writeCertFiles(const std::string& dir, const std::vector<std::string>& names) {
  auto ca = CertAuthority::create();
  if (!ca) return ca.error();
  auto leaf = ca->issue(names);
  if (!leaf) return leaf.error();
  auto put = [&](const std::string& file, const std::string& text) {
    std::ofstream f(dir + "/" + file, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
  };
  if (!put("ca.pem", ca->pem().certPEM) || !put("cert.pem", leaf->certPEM + ca->pem().certPEM) ||
      !put("key.pem", leaf->keyPEM))
    return Error("cannot write certificates into " + dir);
  return {};
}

}  // namespace velora::testserver
