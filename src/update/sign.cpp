/*
 * Signs, hashes and makes keys through OpenSSL's EVP interface. Signing and reading a public key
 * both start in loadKey, which lets only Ed25519 keys through; publicOf then serves loaded and
 * generated keys alike. Binary results leave as text, Base64 for keys and signatures and
 * hexadecimal for digests.
 */
#include "update/sign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "update/update.h"

namespace velora::update {
namespace {

// OpenSSL objects have their own free functions; these deleters let unique_ptr call them on every
// return path, errors included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> loadKey(const std::string& pemFile) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(pemFile.c_str(), "r"));
  if (!bio) return Error("open " + pemFile + ": cannot read the key file");
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other key types as well, so the type is tested separately.
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519)
    return Error(pemFile + ": not an Ed25519 private key in PEM form");
  return k;
}

std::string publicOf(EVP_PKEY* k) {
  // A raw Ed25519 public key is exactly 32 bytes, which makes 44 Base64 characters; any failure
  // gives empty text.
  unsigned char raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(k, raw, &n) != 1 || n != 32) return "";
  return encodeBase64(std::string_view(reinterpret_cast<char*>(raw), n));
}

}  // namespace

Result<std::string> signWithKeyFile(const std::string& pemFile, std::string_view body) {
  auto k = loadKey(pemFile);
  if (!k) return k.error();
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t n = sizeof sig;
  // The digest argument stays null because Ed25519 does its own hashing, and it signs the whole
  // body in one call, not in pieces. n goes in as the size of the buffer and comes back as the
  // signature's length.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(body.data()),
                     body.size()) != 1 ||
      n != 64)
    return Error(pemFile + ": signing failed");
  return encodeBase64(std::string_view(reinterpret_cast<char*>(sig), n));
}

Result<std::string> publicKeyOfKeyFile(const std::string& pemFile) {
  auto k = loadKey(pemFile);
  if (!k) return k.error();
  auto pub = publicOf(k->get());
  if (pub.empty()) return Error(pemFile + ": no public key in it");
  return pub;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xAF becomes "af", so 32 bytes give 64 characters.
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

Result<KeyPair> generateKeyPair() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) return Error("ed25519: key generation failed");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted, and the memory BIO keeps it off the disk.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error("ed25519: cannot write the key");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied into the KeyPair before the BIO
  // is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return KeyPair{std::string(data, static_cast<size_t>(len)), publicOf(k.get())};
}

}  // namespace velora::update
