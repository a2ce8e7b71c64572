/*
 * Exercises Check and Download against local HTTPS sites. FetchTest signs manifests with its own
 * key, puts them on a site and asks Check for an offer as version 0.4.7; DownloadTest builds on it
 * to fetch files by address, digest and size. Trust starts out with site a's authority alone, so a
 * test that needs an answer from b must first widen it. Many errors are compared as whole text, so
 * rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include "publish.h"
#include "update/update.h"

namespace velora::update {
namespace {

using testing::Key;
using testing::Site;
using testing::TempDir;
using testkit::TestResponse;

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() : key(dir.path(), "m.pem") {
    trust.manifestKey = key.pub;
    trust.caFile = a.caFile();
    trust.platform = "linux-amd64";
  }
  // A signed manifest of version on site s.
  void publish(Site& s, const std::string& version, const std::string& url = "files/x.vlpk",
               const std::string& extra = "") {
    // The digest of 64 times 'a' and the size 3 only have to look complete, because Check does not
    // fetch the file. extra lands between two members, so it must be whole members with a trailing
    // comma, such as "pad":"p",.
    std::string body = R"({"version":")" + version + R"(","notes":"Better.",)" + extra +
                       R"("files":{"linux-amd64":{"url":")" + url + R"(","sha256":")" +
                       std::string(64, 'a') + R"(","size":3}}})";
    s.put("/downloads/latest.json", body);
    // The signature covers the exact bytes of body. The newline after it must be tolerated by
    // Check; another test below leaves it out, so both forms are covered.
    s.put("/downloads/latest.json.sig", key.sign(body) + "\n");
  }
  Result<std::optional<Info>> check(const std::vector<std::string>& hosts) {
    return Check(Context::background(), hosts, "0.4.7", trust);
  }

  // dir has to stay ahead of key: members are built in this order, and key writes its file into
  // dir.
  TempDir dir;
  Key key;
  Site a, b;  // one authority would do; each site has its own and trust names a's
  Trust trust;
};

TEST_F(FetchTest, TheFirstHostWithAManifestDecides) {
  publish(b, "0.4.8");
  // b's certificate comes from another authority: trust both through one file.
  std::string both = testing::readText(a.caFile()) + testing::readText(b.caFile());
  // With both authorities trusted, a can answer that it has no manifest, rather than fail on its
  // certificate, before b is asked.
  trust.caFile = testing::writeText(dir.path() / "both.pem", both);
  auto got = check({a.host(), b.host()});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "0.4.8");
  EXPECT_EQ((*got)->notes, "Better.");
  // Relative to the manifest's folder, less one leading slash.
  EXPECT_EQ((*got)->file.url, b.base() + "files/x.vlpk");
  auto reqs = b.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("cache-control"), "no-cache");
  EXPECT_FALSE(reqs[0].header("user-agent").empty());
}

TEST_F(FetchTest, FileAddresses) {
  struct Case {
    std::string url, want;
  };
  // base() already ends with the downloads folder, so "/files/setup.vlpk" stays below that folder
  // and does not start at the host's root. A full https address is taken as it is, even on another
  // host.
  const Case cases[] = {
      {"/files/setup.vlpk", a.base() + "files/setup.vlpk"},
      {"setup.vlpk", a.base() + "setup.vlpk"},
      {"https://cdn.example/v/setup.vlpk", "https://cdn.example/v/setup.vlpk"},
  };
  for (const auto& c : cases) {
    publish(a, "0.4.8", c.url);
    auto got = check({a.host()});
    ASSERT_TRUE(got && got->has_value()) << c.url;
    EXPECT_EQ((*got)->file.url, c.want);
  }
}

TEST_F(FetchTest, NoManifestAnywhereIsNoOfferAndNoError) {
  // Host a answers without a manifest, and b's certificate comes from an authority that trust does
  // not name here. Neither counts as an error, unlike the HTTP 500 further down.
  auto got = check({a.host(), b.host()});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->has_value());
}

TEST_F(FetchTest, ARejectedManifestIsAnErrorNamingItsHost) {
  std::string both = testing::readText(a.caFile()) + testing::readText(b.caFile());
  trust.caFile = testing::writeText(dir.path() / "both.pem", both);
  publish(b, "0.4.8");
  // Replaces the manifest alone; the signature that publish stored for the old body stays. Hence
  // publish has to come first.
  b.put("/downloads/latest.json", R"({"version":"9.9.9"})");  // not what was signed
  // Host a has no manifest and is passed over, so the error must name b.
  auto got = check({a.host(), b.host()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), b.host() + ": latest.json rejected: signature does not match");
}

TEST_F(FetchTest, RefusedManifests) {
  Key other(dir.path(), "other.pem");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // the error, after "HOST: "
  };
  // The padded manifest is signed correctly over its full length. With 70000 bytes of padding it
  // exceeds 65536, so only its first part is read, and the signature no longer fits. An empty
  // signature gets its own wording, "malformed", apart from one that does not match.
  const Case cases[] = {
      {"signed by another key",
       [&] {
         std::string body = R"({"version":"0.4.8"})";
         a.put("/downloads/latest.json", body);
         a.put("/downloads/latest.json.sig", other.sign(body));
       },
       "latest.json rejected: signature does not match"},
      {"over 64 KiB: cut, so its signature fails",
       [&] { publish(a, "0.4.8", "x", R"("pad":")" + std::string(70000, 'p') + R"(",)"); },
       "latest.json rejected: signature does not match"},
      {"signature missing",
       [&] {
         a.put("/downloads/latest.json", "{}");
         a.put("/downloads/latest.json.sig", "");
       },
       "latest.json rejected: malformed signature"},
      {"server error", [&] { a.putResponse("/downloads/latest.json", TestResponse::with(500)); },
       a.base() + "latest.json: HTTP 500"},
  };
  for (const auto& c : cases) {
    // Site a is shared by the cases, so the signature of the previous case is cleared before
    // arrange sets up the next.
    a.put("/downloads/latest.json.sig", "");
    c.arrange();
    auto got = check({a.host()});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), a.host() + ": " + c.want) << c.name;
  }
}

TEST_F(FetchTest, NoHostsIsAnError) {
  // An empty host list is an error, whereas hosts without a manifest give an empty offer.
  auto got = check({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no update servers configured");
}

class DownloadTest : public FetchTest {
 protected:
  const std::string body = std::string(600000, 'z') + "end";  // three read blocks and more
  // Nothing creates this folder beforehand: Download has to make it, parents included.
  std::string folder() const { return (dir.path() / "updates" / "0.4.8").string(); }
  Result<std::string> fetch(const std::string& path, std::string sha, int64_t size,
                            std::vector<double>* progress = nullptr,
                            Context ctx = Context::background()) {
    return Download(
        ctx, a.base() + path, sha, size, folder(),
        [&](double f) {
          // The callback is passed even when the test wants no progress, so the null check belongs
          // here.
          if (progress) progress->push_back(f);
        },
        trust);
  }
  // Nothing is left in the folder: no part file, no file.
  bool folderEmpty() const {
    // With an error code, is_empty returns false for a missing folder, so the second test is what
    // accepts a folder that was never made.
    std::error_code ec;
    return std::filesystem::is_empty(folder(), ec) || !std::filesystem::exists(folder());
  }
};

TEST_F(DownloadTest, AFileOfTheSignedSizeAndDigestArrives) {
  a.put("/downloads/v/x.vlpk", body);
  std::vector<double> progress;
  std::string sha = sha256Hex(body);
  for (auto& c : sha) c = static_cast<char>(std::toupper(c));  // either case
  // The file name is the last part of the path without the query, so "v/x.vlpk?from=mirror" is
  // stored as x.vlpk.
  auto got = fetch("v/x.vlpk?from=mirror", sha, static_cast<int64_t>(body.size()), &progress);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, folder() + "/x.vlpk");
  EXPECT_EQ(testing::readText(*got), body);
#ifndef _WIN32
  const auto perms = std::filesystem::status(*got).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_exec, std::filesystem::perms::none);
  EXPECT_EQ(perms & (std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec),
            std::filesystem::perms::none)
      << "a download is never executable";
#endif
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  // The .part name must be gone once the finished file stands under its own name.
  EXPECT_FALSE(std::filesystem::exists(folder() + "/x.vlpk.part"));
}

TEST_F(DownloadTest, EveryMismatchLeavesNothingBehind) {
  a.put("/downloads/x.vlpk", body);
  const std::string sha = sha256Hex(body);
  const int64_t size = static_cast<int64_t>(body.size());
  std::string wrongSha = sha;
  // Changes one digit to another valid hex digit, so the digest keeps its 64 characters and fails
  // on comparison, not as an incomplete entry.
  wrongSha[0] = wrongSha[0] == 'a' ? 'b' : 'a';
  a.putResponse("/downloads/broken.vlpk", TestResponse::with(500));
  struct Case {
    const char* name;
    std::string path, sha;
    int64_t size;
    std::string want;
  };
  // A size of size - 1 makes the server send one byte too many, which has its own message. With
  // size + 1 the file simply ends early, and that is reported as a checksum mismatch. Dropping a
  // digit leaves 63, which is refused as incomplete. An empty path makes the address end in a
  // slash, with no file name to take.
  const Case cases[] = {
      {"one byte longer than signed", "x.vlpk", sha, size - 1,
       "download larger than the signed size"},
      {"one byte shorter than signed", "x.vlpk", sha, size + 1,
       "download does not match the signed checksum — not installing"},
      {"wrong digest", "x.vlpk", wrongSha, size,
       "download does not match the signed checksum — not installing"},
      {"server error", "broken.vlpk", sha, size, "download: HTTP 500"},
      {"not found", "gone.vlpk", sha, size, "download: HTTP 404"},
      {"digest too short", "x.vlpk", sha.substr(1), size, "manifest entry incomplete"},
      {"no size", "x.vlpk", sha, 0, "manifest entry incomplete"},
      {"no file name", "", sha, size, "bad file name in manifest"},
      {"colon in the name", "a:b", sha, size, "bad file name in manifest"},
      {"backslash in the name", "a%5Cb\\c", sha, size, "bad file name in manifest"},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.path, c.sha, c.size);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    // The folder is shared by the cases too, so whatever one of them left would also fail those
    // after it.
    EXPECT_TRUE(folderEmpty()) << c.name;
  }
}

TEST_F(DownloadTest, AStalledServerEndsAtTheTimeLimit) {
  struct Case {
    const char* name;
    TestResponse resp;
  };
  // The second case sends 300001 of the 600003 bytes before it falls silent, so the time limit
  // must also cover reading the body, and what has arrived by then must be removed.
  const Case cases[] = {
      {"no answer at all", TestResponse::never()},
      {"the head and half the file, then nothing", TestResponse::stalling(body, body.size() / 2)},
  };
  for (const auto& c : cases) {
    a.putResponse("/downloads/x.vlpk", c.resp);
    auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
    auto got = fetch("x.vlpk", sha256Hex(body), static_cast<int64_t>(body.size()), nullptr, ctx);
    cancel();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().find(kDeadlineExceeded) != std::string::npos)
        << c.name << ": " << got.error().text();
    EXPECT_TRUE(folderEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace velora::update
