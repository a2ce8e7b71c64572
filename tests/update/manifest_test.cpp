/*
 * Checks what the updater decides before it trusts a download: which version is newer, whether a
 * manifest parses, whether its release is offered to this platform, and whether a signature fits
 * the bytes. Most tests run a table of cases through one loop and print the case on failure.
 * Signing keys are made fresh in a temporary directory, so the expected results rest on no stored
 * key.
 */
#include <gtest/gtest.h>

#include "publish.h"
#include "update/update.h"

namespace velora::update {
namespace {

using testing::Key;
using testing::TempDir;

// Parts compare as numbers, so 0.4.10 comes after 0.4.9. A missing or empty part counts as 0, and
// so does one that is not wholly a number or overflows: 1.2-beta reads as 1.0, which puts it below
// 1.1. A leading small v is dropped but a capital one is not, so V1.0 reads as 0.0.
TEST(Compare, OrdersVersionsByNumber) {
  struct Case {
    const char *a, *b;
    int want;
  };
  const Case cases[] = {
      {"0.4.10", "0.4.9", 1},  {"0.4.9", "0.4.10", -1},
      {"v1.2", "1.2.0", 0},    {"1.2-beta", "1.0", 0},
      {"1.2-beta", "1.1", -1}, {"0.4.7", "0.4.7", 0},
      {"0.5", "0.4.99", 1},    {"", "0", 0},
      {"x.y", "0.0", 0},       {"1..2", "1.0.2", 0},
      {"V1.0", "0", 0},        {"99999999999999999999", "0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Manifest, ParsesWhatThePublisherWrites) {
  auto m = parseManifest(R"({"version":"0.4.8","released":"2026-12-01","notes":"Faster.",
      "minVersion":"0.4.5","pulled":false,"extra":1,
      "files":{"linux-amd64":{"url":"a.vlpk","sha256":"AB","size":12},"windows-amd64":{}}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "0.4.8");
  EXPECT_EQ(m->released, "2026-12-01");
  EXPECT_EQ(m->notes, "Faster.");
  EXPECT_EQ(m->minVersion, "0.4.5");
  ASSERT_NE(m->file("linux-amd64"), nullptr);
  EXPECT_EQ(m->file("linux-amd64")->url, "a.vlpk");
  EXPECT_EQ(m->file("linux-amd64")->size, 12);
  EXPECT_EQ(m->file("darwin-arm64"), nullptr);
}

// Missing fields are accepted, as the empty windows-amd64 entry above shows; broken JSON and
// fields of the wrong type are not, a fractional size included.
TEST(Manifest, RefusesWhatIsNotOne) {
  for (const char* bad :
       {"", "[]", "\"0.4.8\"", "{", R"({"version":8})", R"({"pulled":"yes"})", R"({"files":[]})",
        R"({"files":{"linux-amd64":"x"}})", R"({"files":{"linux-amd64":{"size":"12"}}})",
        R"({"files":{"linux-amd64":{"size":1.5}}})"})
    EXPECT_FALSE(parseManifest(bad)) << bad;
}

// Each row changes one field of the first. Urgent needs a current version strictly below
// minVersion: 0.4.7 against 0.4.7 is a plain offer, against 0.4.8 an urgent one.
TEST(Manifest, OffersOnlyANewerUnpulledReleaseForThisPlatform) {
  Manifest base;
  base.version = "0.5.0";
  base.notes = "n";
  base.released = "r";
  base.files = {{"linux-amd64", File{"u", std::string(64, 'a'), 5}}};
  struct Case {
    const char* name;
    std::string current, minVersion, platform;
    bool pulled;
    bool offered, urgent;
  };
  const Case cases[] = {
      {"newer", "0.4.7", "", "linux-amd64", false, true, false},
      {"same", "0.5.0", "", "linux-amd64", false, false, false},
      {"older", "0.6", "", "linux-amd64", false, false, false},
      {"pulled", "0.4.7", "", "linux-amd64", true, false, false},
      {"other platform", "0.4.7", "", "windows-amd64", false, false, false},
      {"at the minimum", "0.4.7", "0.4.7", "linux-amd64", false, true, false},
      {"below the minimum", "0.4.7", "0.4.8", "linux-amd64", false, true, true},
  };
  for (const auto& c : cases) {
    Manifest m = base;
    m.pulled = c.pulled;
    m.minVersion = c.minVersion;
    auto o = offer(m, c.current, c.platform);
    ASSERT_EQ(o.has_value(), c.offered) << c.name;
    if (!o) continue;
    EXPECT_EQ(o->urgent, c.urgent) << c.name;
    EXPECT_EQ(o->version, "0.5.0");
    EXPECT_EQ(o->file.url, "u");
  }
}

// Space is trimmed at the ends but refused inside, padding is required, and the - and _ of the URL
// alphabet are refused. Empty text decodes to an empty string, not to a failure, so a caller has
// to check the length itself.
TEST(Base64, StandardAlphabetWithPaddingAndSpaceAround) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"  Zm9v\r\n", std::string("foo")},
      {"Zg", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zm-v", std::nullopt},
      {"Zm_v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"=Zm9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text), c.want) << c.text;
  EXPECT_EQ(encodeBase64("fo"), "Zm8=");
}

TEST(Signature, OnlyTheKeysOwnSignatureOfTheExactBytesPasses) {
  TempDir dir;
  Key key(dir.path(), "k.pem"), other(dir.path(), "o.pem");
  const std::string body = R"({"version":"0.4.8"})";
  const std::string good = key.sign(body);
  std::string flipped = body;
  // Turns the e of version into d (0x65 to 0x64) and keeps the length, so a check of the size
  // would miss it.
  flipped[3] ^= 1;
  struct Case {
    const char* name;
    std::string body, sig, key;
    const char* want;  // nullptr: passes
  };
  // Malformed means the signature has the wrong form before any comparison: the first 40 Base64
  // characters decode to 30 bytes, valid Base64 but too short. An unusable key is reported as such
  // even when the signature is good.
  const Case cases[] = {
      {"good", body, good, key.pub, nullptr},
      {"good, with line feed and spaces", body, "  " + good + "\n", key.pub, nullptr},
      {"body changed by one byte", flipped, good, key.pub, "signature does not match"},
      {"body one byte longer", body + " ", good, key.pub, "signature does not match"},
      {"another key's signature", body, other.sign(body), key.pub, "signature does not match"},
      {"checked with another key", body, good, other.pub, "signature does not match"},
      {"truncated signature", body, good.substr(0, 40), key.pub, "malformed signature"},
      {"signature of 63 bytes", body, encodeBase64(std::string(63, 'x')), key.pub,
       "malformed signature"},
      {"signature not Base64", body, "%%%%", key.pub, "malformed signature"},
      {"empty signature file", body, "", key.pub, "malformed signature"},
      {"no key built in", body, good, "", "no valid update key built in"},
      {"key of 31 bytes", body, good, encodeBase64(std::string(31, 'k')),
       "no valid update key built in"},
  };
  for (const auto& c : cases) {
    auto err = VerifySignature(c.body, c.sig, c.key);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace velora::update
