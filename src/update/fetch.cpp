/*
 * Finds and fetches updates over HTTPS. Check asks the hosts in order for a signed manifest and
 * lets the first good one decide; Download streams a package into a ".part" file while hashing it,
 * and gives it its final name only once size and checksum match. Both rest on get, which runs one
 * curl transfer and passes the body to a callback. A callback that stops the transfer is not an
 * error to get, so the caller must keep its own reason.
 */
#include <curl/curl.h>
#include <openssl/evp.h>

#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/useragent.h"
#include "curldriver/driver.h"
#include "curldriver/trust.h"
#include "update/partfile.h"
#include "update/update.h"

namespace velora::update {
namespace {

// The state get shares with curl's write callback. It lives on get's stack for one transfer.
struct Transfer {
  CURL* easy = nullptr;
  // Each block of a 200 answer's body; returning false ends the transfer there.
  std::function<bool(const char*, size_t)> onData;
  long status = 0;
  bool stopped = false;  // onData ended it, or a status that is not 200 did
};

// Taking fewer bytes than were offered makes curl end with CURLE_WRITE_ERROR; stopped lets get
// tell that deliberate end from a real failure.
size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  // Only the body of a good answer is wanted; any other status is known already.
  if (t->status != 200 || !t->onData(data, size * n)) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

// One GET of url within timeout (and ctx). The status, or the transport's failure as
// `Get "URL": why`.
Result<long> get(const Context& parent, const std::string& url, bool noCache, Duration timeout,
                 const Trust& trust, std::function<bool(const char*, size_t)> onData) {
  curldriver::globalInit();
  // Bounds the whole exchange, redirects included; curl itself is given a limit for connecting
  // only.
  auto [ctx, cancel] = withTimeout(parent, timeout);
  curldriver::Multi multi(curl_multi_init());
  curldriver::Easy easy(curl_easy_init());
  if (!multi || !easy) {
    cancel();
    return Error("curl: out of memory");
  }
  CURL* e = easy.get();
  Transfer t{e, std::move(onData)};
  char errbuf[CURL_ERROR_SIZE] = {};
  curldriver::Slist headers;
  headers = curldriver::append(std::move(headers), "User-Agent: " + userAgent());
  if (noCache) headers = curldriver::append(std::move(headers), "Cache-Control: no-cache");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBlock));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  // Nothing but HTTPS, also after a redirect: what arrives is checked anyway, but no
  // plain-text hop should see which version a computer fetches.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curldriver::trustRoots(e, trust.caFile);

  auto fail = [&](const std::string& why) { return Error("Get \"" + url + "\": " + why); };
  auto run = curldriver::perform(multi.get(), e, ctx);
  Error ended;
  // Only Finished leaves a curl result to judge; the other endings become errors here.
  switch (run.ended) {
    case curldriver::Ended::Finished:
      break;
    case curldriver::Ended::Cancelled:
      ended = fail(ctx.err().text());
      break;
    case curldriver::Ended::StartFailed:
      ended = fail("curl: cannot start the request");
      break;
    case curldriver::Ended::PerformFailed:
      ended = fail("curl: multi perform failed");
      break;
    case curldriver::Ended::PollFailed:
      ended = fail("curl: poll failed");
      break;
  }
  cancel();
  if (ended) return ended;
  // Asked again because an answer without a body never reaches onWrite, and status would still be
  // 0.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
  // A write error that onWrite caused itself is let through, so a 404 or a body the callback cut
  // off comes back as a plain status.
  if (run.result != CURLE_OK && !(t.stopped && run.result == CURLE_WRITE_ERROR))
    // curl's message may quote what the server sent.
    return fail(errbuf[0] ? validUtf8(errbuf, 512) : curl_easy_strerror(run.result));
  return t.status;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Ignores case, so "AF" equals "af". The casts matter because tolower is undefined for negative
// char values.
bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The manifest as the server has it, proven genuine before it is read.
Result<Manifest> fetchManifest(const Context& ctx, const std::string& base, const Trust& trust) {
  auto body = getSmall(ctx, base + "latest.json", kManifestLimit, trust);
  if (!body) return body.error();
  // Fetched separately from the manifest: if the server's pair changes between the two requests,
  // the signature does not fit and the manifest is rejected.
  auto sig = getSmall(ctx, base + "latest.json.sig", kSignatureLimit, trust);
  if (!sig) return sig.error();
  // Verified over the exact bytes received, before the parser sees them. Check searches for the
  // word "rejected", so the two must change together.
  if (auto err = VerifySignature(*body, *sig, trust.manifestKey))
    return Error::wrap("latest.json rejected: ", err);
  return parseManifest(*body);
}

}  // namespace

Result<std::string> getSmall(const Context& ctx, const std::string& url, int64_t limit,
                             const Trust& trust) {
  std::string body;
  auto status = get(ctx, url, true, kManifestTimeout, trust, [&](const char* d, size_t n) {
    // Cannot wrap, as body never grows past limit. With a limit of 10 and two blocks of 6, the
    // second adds 4 and stops the transfer; the first 10 bytes are then returned without an error.
    size_t room = static_cast<size_t>(limit) - body.size();
    body.append(d, std::min(n, room));
    return body.size() < static_cast<size_t>(limit);
  });
  if (!status) return status.error();
  // A missing file becomes kNoUpdate, which Check counts as an answer rather than a failure.
  if (*status == 404) return Error(kNoUpdate);
  if (*status != 200) return Error(url + ": HTTP " + std::to_string(*status));
  return body;
}

Result<std::optional<Info>> Check(const Context& ctx, const std::vector<std::string>& hosts,
                                  const std::string& current, const Trust& trust) {
  // Remembers that some host answered with no release, apart from last, which holds the most
  // recent real failure.
  bool noneSomewhere = false;
  Error last;
  for (const auto& host : hosts) {
    std::string base = "https://" + host + "/downloads/";
    auto m = fetchManifest(ctx, base, trust);
    if (!m) {
      if (m.error().is(kNoUpdate)) {
        noneSomewhere = true;
      } else {
        last = Error::wrap(host + ": ", m.error());
      }
      continue;
    }
    for (auto& [key, f] : m->files)
      if (f.url.find("://") == std::string::npos)
        f.url = base + (f.url.starts_with("/") ? f.url.substr(1) : f.url);
    return offer(*m, current, trust.platform);
  }
  // No host gave a usable manifest. One 404 and one unreachable host mean no update, but if the
  // last failure was a rejected manifest, that is reported instead.
  if (noneSomewhere && (!last || last.text().find("rejected") == std::string::npos))
    return std::optional<Info>();
  if (last) return last;
  if (hosts.empty()) return Error("no update servers configured");
  return std::optional<Info>();
}

Result<std::string> Download(const Context& ctx, const std::string& url, const std::string& sha256,
                             int64_t size, const std::string& folder,
                             const std::function<void(double)>& progress, const Trust& trust) {
  // A SHA-256 is 64 hex digits. The positive size also keeps the progress division below from
  // dividing by zero.
  if (url.empty() || sha256.size() != 64 || size <= 0) return Error("manifest entry incomplete");
  std::string path = url.substr(0, url.find('?'));
  std::string name = path.substr(path.rfind('/') + 1);
  // The name is joined to folder, so it must be one plain component; on Windows a backslash
  // separates folders and a colon marks a drive or stream.
  if (name.empty() || name == "." || name == ".." || name == "/" ||
      name.find_first_of("\\:") != std::string::npos)
    return Error("bad file name in manifest");

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("mkdir " + folder + ": " + ec.message());
  std::string final = folder + "/" + name;
  // In the same folder as the final file, so the rename stays within one file system.
  std::string part = final + ".part";
  auto partFile = PartFile::create(part);
  if (!partFile) return partFile.error();
  PartFile& file = *partFile;

  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    (void)file.close();
    file::remove(part);
    return Error("sha256: cannot start the digest");
  }
  int64_t total = 0;
  // Carries the reason out of the callback, because get reports a stopped 200 answer as 200.
  Error failed;
  auto status = get(ctx, url, false, kDownloadTimeout, trust, [&](const char* d, size_t n) {
    total += static_cast<int64_t>(n);
    // Tested before writing, so the file never outgrows size: with size 100, blocks of 90 and 20
    // stop at 110 with 90 bytes written.
    if (total > size) {
      failed = Error("download larger than the signed size");
      return false;
    }
    if (auto err = file.write(d, n)) {
      failed = err;
      return false;
    }
    EVP_DigestUpdate(md.get(), d, n);
    if (progress) progress(static_cast<double>(total) / static_cast<double>(size));
    return true;
  });
  // Closed before any outcome is judged, because Windows may refuse to remove or rename a file
  // that is still open.
  Error closed = file.close();
  auto discard = [&](Error e) {
    file::remove(part);
    return e;
  };
  // Looked at before the status, which may well be 200 here and would hide the reason.
  if (failed) return discard(failed);
  if (!status) return discard(status.error());
  if (*status != 200) return discard(Error("download: HTTP " + std::to_string(*status)));
  // Closing can be the first call to report that earlier writes did not reach the disk.
  if (closed) return discard(closed);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // The callback refuses only what is too long; a body that ended early is caught here.
  if (total != size || !sameHex(hex(digest, len), sha256))
    return discard(Error("download does not match the signed checksum — not installing"));
  // The last step, so a run that breaks off earlier leaves no new file under the final name, at
  // most a ".part".
  if (auto err = renameOver(part, final)) return discard(err);
  return final;
}

}  // namespace velora::update
