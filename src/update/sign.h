#pragma once

// The publisher's side of the two signatures (velora-release, and tests that publish):
// Ed25519 private keys in PEM files, as `openssl genpkey -algorithm ed25519` writes them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velora::update {

// The Base64 signature of body (the text a ".sig" file holds) by the key in pemFile.
Result<std::string> signWithKeyFile(const std::string& pemFile, std::string_view body);

// The Base64 text of the public half of the key in pemFile: the value of the build's key
// setting.
Result<std::string> publicKeyOfKeyFile(const std::string& pemFile);

// The lower-case hexadecimal SHA-256 of bytes, as a manifest states it.
std::string sha256Hex(std::string_view bytes);

// A fresh key pair for tests: the PEM text of the private key, and the Base64 public key.
struct KeyPair {
  std::string privatePem;
  std::string publicKey;
};
Result<KeyPair> generateKeyPair();

}  // namespace velora::update
