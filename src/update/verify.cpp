/*
 * Checks an update's Ed25519 signature against a public key, both carried as base64 text. The key
 * is decoded first, then the signature file, and each must have its exact raw length before
 * OpenSSL gets it. An empty Error means the signature verified; a failed step returns at once with
 * its message.
 */
#include <openssl/evp.h>

#include <memory>

#include "update/update.h"

namespace velora::update {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  text = trim(text);
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Padding is left out of this check, so an '=' or a space elsewhere in the trimmed text is
  // refused.
  for (size_t i = 0; i < text.size() - pad; ++i)
    if (kAlphabet.find(text[i]) == std::string_view::npos) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  // Blank text decodes to an empty string, not to nullopt, so callers must check the size.
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. A 64-byte signature is 88 characters ending in
  // two '=': 66 bytes come back and 2 are cut.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes but does not count: 32 bytes need 44
  // + 1.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Error VerifySignature(std::string_view body, std::string_view sigFile, std::string_view key) {
  auto raw = decodeBase64(key);
  if (!raw || raw->size() != 32) return Error("no valid update key built in");
  auto sig = decodeBase64(sigFile);
  if (!sig || sig->size() != 64) return Error("malformed signature");
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), 32));
  if (!pk) return Error("no valid update key built in");
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  // Ed25519 signs the message itself: no digest, no context.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1)
    return Error("signature does not match");
  int ok =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(body.data()), body.size());
  // A mismatch gives 0 and other errors can give a negative value, so only 1 may pass.
  if (ok != 1) return Error("signature does not match");
  return {};
}

Error VerifySignature(std::string_view body, std::string_view sigFile) {
  return VerifySignature(body, sigFile, builtInTrust().manifestKey);
}

}  // namespace velora::update
