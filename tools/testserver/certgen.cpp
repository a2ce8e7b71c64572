#include "testserver/certgen.h"

#include "base/ip.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace velora::testserver {
namespace {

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
  return std::string(data, static_cast<size_t>(n));
}

Result<KeyPair> issue(const std::string& cn, const std::vector<std::string>& names,
                      EVP_PKEY* signKey, X509* issuer) {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Ptr<X509> x(X509_new());
  if (!key || !x) return Error("certificate: out of memory");
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
    return ext && X509_add_ext(x.get(), ext.get(), -1) == 1;
  };
  bool ok = true;
  if (!issuer) {
    ok &= add(NID_basic_constraints, "critical,CA:TRUE");
    ok &= add(NID_key_usage, "critical,keyCertSign,cRLSign");
    ok &= add(NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    for (const auto& n : names) {
      bool ip = n.find('%') == std::string::npos && IPAddr::parse(n).has_value();
      if (!san.empty()) san += ",";
      san += (ip ? "IP:" : "DNS:") + n;
    }
    ok &= add(NID_basic_constraints, "critical,CA:FALSE");
    ok &= add(NID_key_usage, "critical,digitalSignature");
    ok &= add(NID_ext_key_usage, "serverAuth");
    ok &= add(NID_authority_key_identifier, "keyid");
    if (!san.empty()) ok &= add(NID_subject_alt_name, san);
  }
  if (!ok) return Error("certificate: bad extension");
  if (X509_sign(x.get(), signKey ? signKey : key.get(), EVP_sha256()) <= 0)
    return Error("certificate: signing failed");

  Ptr<BIO> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return KeyPair{bioText(cb.get()), bioText(kb.get())};
}

template <class T, class Fn>
Ptr<T> readPEM(const std::string& pem, Fn fn) {
  Ptr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Ptr<T>(fn(b.get(), nullptr, nullptr, nullptr));
}

}  // namespace

Result<KeyPair> makeCA(const std::string& commonName) {
  return issue(commonName, {}, nullptr, nullptr);
}

Result<KeyPair> makeServerCert(const KeyPair& ca, const std::vector<std::string>& names) {
  auto caCert = readPEM<X509>(ca.certPEM, PEM_read_bio_X509);
  auto caKey = readPEM<EVP_PKEY>(ca.keyPEM, PEM_read_bio_PrivateKey);
  if (!caCert || !caKey) return Error("certificate: unreadable CA");
  return issue(names.empty() ? "velora-testserver" : names.front(), names, caKey.get(),
               caCert.get());
}

Error writeCertFiles(const std::string& dir, const std::vector<std::string>& names) {
  auto ca = makeCA("Velora test CA");
  if (!ca) return ca.error();
  auto leaf = makeServerCert(*ca, names);
  if (!leaf) return leaf.error();
  auto put = [&](const std::string& file, const std::string& text) {
    std::ofstream f(dir + "/" + file, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
  };
  if (!put("ca.pem", ca->certPEM) || !put("cert.pem", leaf->certPEM + ca->certPEM) ||
      !put("key.pem", leaf->keyPEM))
    return Error("cannot write certificates into " + dir);
  return {};
}

}  // namespace velora::testserver
