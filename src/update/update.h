#pragma once

// Finding out whether a newer version is published, fetching it and proving it genuine.
// Three locks guard the way: the manifest must carry a valid Ed25519 signature of the
// publisher's manifest key; the downloaded archive must have exactly the size and SHA-256
// digest that the signed manifest states; and the archive itself must carry a valid
// Ed25519 signature of the publisher's code-signing key (install.h) before anything in it
// is unpacked. Nothing installs without the user's click (the app decides when).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velora::update {

// One downloadable file of a release.
struct File {
  std::string url;     // absolute, or relative to the manifest's folder
  std::string sha256;  // 64 hexadecimal digits, either case
  int64_t size = 0;    // bytes
};

// "latest.json".
struct Manifest {
  std::string version;
  std::string released;
  std::string notes;
  std::string minVersion;
  bool pulled = false;
  std::vector<std::pair<std::string, File>> files;  // by platform key
  const File* file(std::string_view platform) const;
};

// An offer made to the user.
struct Info {
  std::string version;
  std::string notes;
  std::string released;
  bool urgent = false;
  File file;  // not part of what the page sees
};

inline constexpr int64_t kManifestLimit = 65536;   // "latest.json" read
inline constexpr int64_t kSignatureLimit = 1024;   // "latest.json.sig" (and an archive's .sig)
inline constexpr Duration kManifestTimeout = 30s;  // one manifest request
inline constexpr Duration kDownloadTimeout = 15min;
inline constexpr size_t kReadBlock = 262144;

// The fixed error of a server that has no manifest.
inline constexpr const char* kNoUpdate = "no update published";

// This build's platform key in the manifest's files: "linux-amd64".
std::string platformKey();

// The publisher's keys this build trusts (Base64 of 32 bytes each), and what else a
// deployment or a test decides about the way to the update servers.
struct Trust {
  std::string manifestKey;  // signs latest.json
  std::string codeKey;      // signs the program archive
  std::string caFile;       // certificate authorities to trust; empty = the system's
  std::string platform;     // the files entry to read
};
// The keys built in (deployment settings), the system's authorities, platformKey().
Trust builtInTrust();

// -1, 0 or 1: a leading "v" dropped, dot-separated parts compared as whole numbers from
// the left (not a number, or missing: 0). "0.4.10" > "0.4.9"; "v1.2" == "1.2.0".
int Compare(std::string_view a, std::string_view b);

// Strict standard Base64 with padding; white space around the text is ignored.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// Plain Ed25519 of body's exact bytes against the Base64 signature text sigFile, with the
// Base64 public key. Errors: "no valid update key built in", "malformed signature",
// "signature does not match".
Error VerifySignature(std::string_view body, std::string_view sigFile, std::string_view key);
// The same with the built-in manifest key.
Error VerifySignature(std::string_view body, std::string_view sigFile);

// Reads the JSON of a verified manifest.
Result<Manifest> parseManifest(std::string_view body);

// The offer a manifest makes to a program of version current on platform: none when the
// release was pulled, is not newer, or has no file for the platform.
std::optional<Info> offer(const Manifest& m, const std::string& current,
                          const std::string& platform);

// Asks each host in turn ("https://HOST/downloads/latest.json" and its ".sig"); the first
// that has a manifest decides. No offer and no error: nothing newer is published.
Result<std::optional<Info>> Check(const Context& ctx, const std::vector<std::string>& hosts,
                                  const std::string& current, const Trust& trust);

// Gets a small file whole (at most limit bytes; the rest is not read), with the update
// user agent and "Cache-Control: no-cache". 404 is kNoUpdate; any other status but 200 is
// "URL: HTTP N".
Result<std::string> getSmall(const Context& ctx, const std::string& url, int64_t limit,
                             const Trust& trust);

// Fetches url into folder (created, 0755) as NAME.part, counting and hashing every block
// as it arrives; only a file of exactly size bytes with the signed digest is renamed to
// NAME and returned. Anything else removes the part file. progress gets 0 … 1.
Result<std::string> Download(const Context& ctx, const std::string& url, const std::string& sha256,
                             int64_t size, const std::string& folder,
                             const std::function<void(double)>& progress, const Trust& trust);

}  // namespace velora::update
