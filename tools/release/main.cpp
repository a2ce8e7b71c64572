// velora-release: publishes a version for the agents' update check.
//
//   velora-release --build DIR --version V --manifest-key KEY.pem --code-key KEY.pem --out DIR
//                  [--notes TEXT] [--released DATE] [--min-version V] [--pulled]
//                  [--url URL] [--platform linux-amd64]
//   velora-release pubkey KEY.pem
//
// The first form writes into --out: the program archive (velora-monitor-V-PLATFORM.vlpk:
// the agent, and the desktop's shell and window when the build has them beside it)
// with its signature by the code-signing key (.vlpk.sig), latest.json naming the archive
// by size and SHA-256, and latest.json.sig by the manifest key. Served as /downloads/ by
// velora-testserver --downloads OUT. The second prints the Base64 public key that a build
// takes as VELORA_UPDATE_KEY or VELORA_CODESIGN_KEY.

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "update/archive.h"
#include "update/install.h"
#include "update/sign.h"
#include "update/update.h"

namespace {

using namespace velora;
namespace fs = std::filesystem;

int usage(const char* why) {
  if (why) std::fprintf(stderr, "velora-release: %s\n", why);
  std::fputs(
      "usage: velora-release --build DIR --version V --manifest-key KEY.pem --code-key KEY.pem\n"
      "                      --out DIR [--notes TEXT] [--released DATE] [--min-version V]\n"
      "                      [--pulled] [--url URL] [--platform linux-amd64]\n"
      "       velora-release pubkey KEY.pem\n",
      stderr);
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "velora-release: %s\n", why.c_str());
  return 1;
}

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The agent of a build tree: its usual place in a CMake build, or the folder itself.
std::string programIn(const std::string& build) {
  for (const auto& p : {build + "/src/app/" + update::kProgramName,
                        build + "/" + std::string(update::kProgramName)}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return "";
}

Error writeFile(const std::string& path, const std::string& body) {
  if (auto err = file::writePrivate(path, body)) return Error("write " + path + ": " + err.text());
  // Published files are read by the web server, not only by their owner.
  ::chmod(path.c_str(), 0644);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "pubkey") {
    auto pub = update::publicKeyOfKeyFile(args[1]);
    if (!pub) return fail(pub.error().text());
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  std::string build, version, manifestKey, codeKey, out, notes, released = today(), minVersion, url,
                                                                platform = update::platformKey();
  bool pulled = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--pulled") {
      pulled = true;
      continue;
    }
    std::string* dst = a == "--build"          ? &build
                       : a == "--version"      ? &version
                       : a == "--manifest-key" ? &manifestKey
                       : a == "--code-key"     ? &codeKey
                       : a == "--out"          ? &out
                       : a == "--notes"        ? &notes
                       : a == "--released"     ? &released
                       : a == "--min-version"  ? &minVersion
                       : a == "--url"          ? &url
                       : a == "--platform"     ? &platform
                                               : nullptr;
    if (!dst) return usage(("unknown option " + a).c_str());
    if (i + 1 >= args.size()) return usage((a + " needs a value").c_str());
    *dst = args[++i];
  }
  if (build.empty() || version.empty() || manifestKey.empty() || codeKey.empty() || out.empty())
    return usage("--build, --version, --manifest-key, --code-key and --out are required");

  std::string program = programIn(build);
  if (program.empty()) return fail("no " + std::string(update::kProgramName) + " in " + build);
  auto body = file::read(program);
  if (!body) return fail(body.error().text());
  std::vector<update::ArchiveEntry> entries{{'f', 0755, update::kProgramName, *body}};
  // The desktop's programs beside it, when the build has them (a headless build does not).
  for (const char* name : update::kDesktopPrograms) {
    const fs::path p = fs::path(program).parent_path() / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    auto bytes = file::read(p.string());
    if (!bytes) return fail(bytes.error().text());
    entries.push_back({'f', 0755, name, *bytes});
  }
  std::string archive = update::packArchive(entries);

  std::string name = "velora-monitor-" + version + "-" + platform + ".vlpk";
  auto archiveSig = update::signWithKeyFile(codeKey, archive);
  if (!archiveSig) return fail(archiveSig.error().text());

  nlohmann::json manifest = {{"version", version},
                             {"released", released},
                             {"notes", notes},
                             {"minVersion", minVersion},
                             {"pulled", pulled},
                             {"files",
                              {{platform,
                                {{"url", url.empty() ? name : url},
                                 {"sha256", update::sha256Hex(archive)},
                                 {"size", static_cast<int64_t>(archive.size())}}}}}};
  std::string manifestText = velora::dumpJSON(manifest, 2) + "\n";
  if (manifestText.size() > static_cast<size_t>(update::kManifestLimit))
    return fail("latest.json would be larger than the agents read (64 KiB): shorten the notes");
  auto manifestSig = update::signWithKeyFile(manifestKey, manifestText);
  if (!manifestSig) return fail(manifestSig.error().text());

  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return fail("mkdir " + out + ": " + ec.message());
  for (const auto& [file, text] :
       std::vector<std::pair<std::string, std::string>>{{name, archive},
                                                        {name + ".sig", *archiveSig + "\n"},
                                                        {"latest.json", manifestText},
                                                        {"latest.json.sig", *manifestSig + "\n"}})
    if (auto err = writeFile(out + "/" + file, text)) return fail(err.text());
  std::printf("%s/%s (%zu bytes) and latest.json for %s %s\n", out.c_str(), name.c_str(),
              archive.size(), platform.c_str(), version.c_str());
  return 0;
}
