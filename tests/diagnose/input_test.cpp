/*
 * Checks how typed text becomes a target to diagnose, from raw input to the URL that would be
 * fetched. Parse is run with an empty application list on names, addresses and web addresses, and
 * with a filled list on application names; a good parse is judged by the target's fields, a
 * refused one by its exact error text. The later tests take the helpers one at a time: switching a
 * parsed target to another scheme, joining an address with a port, and checking a host name. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "diagnose/input.h"

namespace velora::diagnose {
namespace {

// Rows are filled by position, so a field added or moved here has to be added or moved in each row
// of the table too.
struct ParseCase {
  std::string in;
  // Display and Host differ when an address has a zone: "fe80::1%7" is shown whole, while Host is
  // "fe80::1".
  std::string display, host, scheme;
  int port;
  std::string path, url;
  bool explicitPort, explicitScheme;
  int ipLen;  // 0: no IP
};

TEST(Parse, Table) {
  const ParseCase cases[] = {
      {"  Example.COM.  ", "example.com", "example.com", "https", 443, "/", "https://example.com/",
       false, false, 0},
      {"http://example.com:8080/status?x=1#top", "example.com", "example.com", "http", 8080,
       "/status?x=1", "http://example.com:8080/status?x=1", true, true, 0},
      {"https://example.com:443", "example.com", "example.com", "https", 443, "/",
       "https://example.com/", true, true, 0},
      {"http://example.com:443", "example.com", "example.com", "http", 443, "/",
       "http://example.com:443/", true, true, 0},
      {"2001:db8::1", "2001:db8::1", "2001:db8::1", "https", 443, "/", "https://[2001:db8::1]/",
       false, false, 16},
      {"fe80::1%7", "fe80::1%7", "fe80::1", "https", 443, "/", "https://[fe80::1%257]/", false,
       false, 16},
      {"192.0.2.7:22", "192.0.2.7", "192.0.2.7", "https", 22, "/", "https://192.0.2.7:22/", true,
       false, 4},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", "::ffff:192.0.2.7", "https", 443, "/",
       "https://[::ffff:192.0.2.7]/", false, false, 4},
      {"my_host.local", "my_host.local", "my_host.local", "https", 443, "/",
       "https://my_host.local/", false, false, 0},
      {"example.com/a b", "example.com", "example.com", "https", 443, "/a%20b",
       "https://example.com/a%20b", false, false, 0},
      {"HTTP://Example.com", "example.com", "example.com", "http", 80, "/", "http://example.com/",
       false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Parse(c.in, {});
    // ASSERT leaves the whole test at the first row that fails to parse, because the fields read
    // below exist only on success.
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->Display, c.display);
    EXPECT_EQ(t->Host, c.host);
    EXPECT_EQ(t->Scheme, c.scheme);
    EXPECT_EQ(t->Port, c.port);
    EXPECT_EQ(t->Path, c.path);
    EXPECT_EQ(t->URL, c.url);
    EXPECT_EQ(t->ExplicitPort, c.explicitPort);
    EXPECT_EQ(t->ExplicitScheme, c.explicitScheme);
    EXPECT_EQ(int(t->IP.size()), c.ipLen);
    EXPECT_FALSE(t->App);
  }
}

TEST(Parse, ZoneStaysWithTheAddress) {
  auto t = Parse("fe80::1%7", {});
  ASSERT_TRUE(t);
  // The zone comes back without its percent sign.
  EXPECT_EQ(t->IP.zone(), "7");
}

TEST(Parse, Failures) {
  // Ports 0 and 65536 sit just outside the allowed range, and the label of 64 letters is one over
  // the limit of 63.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "enter a website, address or app name"},
      {"ftp://example.com", "only web addresses (http or https) can be checked"},
      {"example.com:0", "port must be 1–65535"},
      {"example.com:65536", "port must be 1–65535"},
      {"example.com:abc", "that doesn't look like a website or address — try example.com"},
      {"https://", "that doesn't look like a website or address — try example.com"},
      {"exa mple.com", "that doesn't look like a website or address — try example.com"},
      {"-bad.example", "\"-bad.example\" isn't a valid website name"},
      {"bücher.example", "\"bücher.example\" isn't a valid website name"},
      {std::string(64, 'a') + ".example",
       "\"" + std::string(64, 'a') + ".example\" isn't a valid website name"},
  };
  for (const auto& [in, msg] : cases) {
    SCOPED_TRACE(in);
    auto t = Parse(in, {});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), msg);
  }
}

TEST(Parse, Applications) {
  // The last entry has a host that fails validation, to show that a listed application gets no
  // exemption from the host check.
  std::vector<App> apps = {{"teams", "Microsoft Teams", "teams.microsoft.com", ""},
                           {"zoom", "Zoom", "zoom.us", "Zoom meetings"},
                           {"broken", "Broken", "-nope", ""}};
  // Matches the entry's full name with case ignored, not just its short key.
  auto t = Parse("MICROSOFT teams", apps);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->App);
  EXPECT_EQ(t->Display, "Microsoft Teams");
  EXPECT_EQ(t->Host, "teams.microsoft.com");
  EXPECT_EQ(t->URL, "https://teams.microsoft.com/");

  t = Parse("ZOOM", apps);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Display, "Zoom meetings");

  t = Parse("broken", apps);
  ASSERT_FALSE(t);
  // The message quotes the entry's host, not the word the user typed.
  EXPECT_EQ(t.error().text(), "\"-nope\" isn't a valid website name");
}

TEST(Target, WithSchemeFallsBackToPlainWeb) {
  auto t = Parse("example.com/x", {});
  ASSERT_TRUE(t);
  auto h = t->withScheme("http", 80);
  EXPECT_EQ(h.URL, "http://example.com/x");
  EXPECT_EQ(h.Scheme, "http");
  EXPECT_EQ(h.Port, 80);
  // Port 443 is not the default for http, so it has to appear in the URL; port 80 above is left
  // out.
  EXPECT_EQ(t->withScheme("http", 443).URL, "http://example.com:443/x");
}

TEST(HostPort, Forms) {
  EXPECT_EQ(hostPort(*IPAddr::parse("192.0.2.1"), 80), "192.0.2.1:80");
  EXPECT_EQ(hostPort(*IPAddr::parse("2001:db8::1"), 443), "[2001:db8::1]:443");
  // The zone stays inside the brackets with a bare percent sign, unlike in a URL, where Parse
  // writes it as %25.
  EXPECT_EQ(hostPort(*IPAddr::parse("fe80::1%eth0"), 22), "[fe80::1%eth0]:22");
}

TEST(ValidHost, Labels) {
  EXPECT_TRUE(validHost("a-b.c_d.example"));
  EXPECT_TRUE(validHost(std::string(63, 'a')));
  EXPECT_FALSE(validHost(std::string(64, 'a')));
  EXPECT_FALSE(validHost("a..b"));
  EXPECT_FALSE(validHost("a-.b"));
  // Upper case is refused here, so callers must lower the name first; Parse accepts "Example.COM."
  // and yields a lower-case host.
  EXPECT_FALSE(validHost("Upper.example"));
  EXPECT_FALSE(validHost(""));
  std::string longName;
  // Builds 64 × 4 = 256 characters, 257 with the final "x". Each label is short and valid, so the
  // total length is what gets the name refused.
  for (int i = 0; i < 64; i++) longName += "abc.";
  EXPECT_FALSE(validHost(longName + "x"));
}

}  // namespace
}  // namespace velora::diagnose
