// The page's files as the browser gets them: every module with its script type and the
// protective headers, and every file that one of them loads built into the program.
#include <regex>
#include <set>

#include "api_fixture.h"

namespace velora::app::testing {
namespace {

std::string typeFor(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  return "?";
}

// "./x.js" or "../x.js" seen from the file at path, as an absolute path.
std::string resolve(const std::string& from, const std::string& ref) {
  if (ref.rfind('/', 0) == 0) return ref;
  std::vector<std::string> parts;
  std::string dir = from.substr(0, from.rfind('/'));
  for (size_t i = 1; i <= dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (j > i) parts.push_back(dir.substr(i, j - i));
    i = j + 1;
  }
  for (size_t i = 0; i <= ref.size();) {
    size_t j = ref.find('/', i);
    if (j == std::string::npos) j = ref.size();
    std::string p = ref.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

TEST(PageFiles, ResolvesReferencesAsTheBrowserDoes) {
  EXPECT_EQ(resolve("/app.js", "./js/shell.js"), "/js/shell.js");
  EXPECT_EQ(resolve("/js/pages/overview.js", "../charts.js"), "/js/charts.js");
  EXPECT_EQ(resolve("/index.html", "vendor/uplot.min.js"), "/vendor/uplot.min.js");
}

TEST_F(ApiTest, EveryPageFileComesWithItsTypeAndTheProtectiveHeaders) {
  startServer();
  const auto& assets = builtInAssets();
  ASSERT_GE(assets.size(), 6u);
  for (const auto& a : assets) {
    std::string path(a.path);
    SCOPED_TRACE(path);
    auto r = request("GET", path, "Host: " + host() + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], typeFor(path));
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    // The page's own origin only, and never a script written into the page.
    const std::string csp = r.headers["content-security-policy"];
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_EQ(csp.find('*'), std::string::npos) << csp;
    EXPECT_EQ(csp.find("http"), std::string::npos) << csp;
    EXPECT_EQ(r.body, std::string(a.body));
    for (const auto& [k, v] : r.headers) EXPECT_NE(k.rfind("access-control-", 0), 0u) << k;
  }
}

// Browsers ask for /favicon.ico on their own, whatever the page names.
TEST_F(ApiTest, TheIconIsServedWhereBrowsersLookForIt) {
  startServer();
  auto r = request("GET", "/favicon.ico", "Host: " + host() + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/x-icon");
  ASSERT_GE(r.body.size(), 6u + 16u);
  EXPECT_EQ(r.body.substr(0, 4), std::string("\0\0\1\0", 4));  // an icon file
  EXPECT_GE(static_cast<unsigned char>(r.body[4]), 1u) << "at least one picture";
}

TEST(PageFiles, EverythingThePageLoadsIsBuiltIn) {
  std::set<std::string> have;
  for (const auto& a : builtInAssets()) have.insert(std::string(a.path));
  ASSERT_TRUE(have.count("/index.html"));
  // The entry module and the chart library the page names.
  const std::regex htmlRef(R"re(<(?:script|link)[^>]*(?:src|href)="([^"]+)")re");
  // Static imports, as statements of their own: import x from '…'; import '…';
  // export … from '…' (a sentence in a string that says "from '…" is none).
  const std::regex jsRef(
      R"re((?:^|\n)\s*(?:import\s*['"]([^'"]+)['"]|(?:import|export)\b[^'";]*?\bfrom\s*['"]([^'"]+)['"]))re");
  std::vector<std::string> seen;
  for (const auto& a : builtInAssets()) {
    std::string path(a.path), body(a.body);
    const std::regex* re = nullptr;
    if (path.size() > 5 && path.substr(path.size() - 5) == ".html") re = &htmlRef;
    // The chart library is a classic script of its own, not one of the page's modules.
    if (path.size() > 3 && path.substr(path.size() - 3) == ".js" && path.rfind("/vendor/", 0) != 0)
      re = &jsRef;
    if (!re) continue;
    for (std::sregex_iterator it(body.begin(), body.end(), *re), end; it != end; ++it) {
      const std::string ref = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      std::string target = resolve(path, ref);
      EXPECT_TRUE(have.count(target)) << path << " loads " << ref << " = " << target;
      seen.push_back(target);
    }
  }
  // The browser's tab shows the page's icon.
  for (const char* must :
       {"/app.js", "/style.css", "/vendor/uplot.min.js", "/js/api.js", "/favicon.ico"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), must), seen.end()) << must;
}

}  // namespace
}  // namespace velora::app::testing
