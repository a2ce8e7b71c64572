// Every fuzz target's seed corpus and saved crash inputs, run once through the target in
// the ordinary build: a parser that breaks on one of them again fails here, without
// clang or a fuzzing run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

namespace velora::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = VELORA_FUZZ_DIR;

std::vector<fs::path> inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : targets()) names.push_back(name);
  return names;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, SeedsAndRegressionsPass) {
  const std::string name = GetParam();
  auto seeds = inputs(kDir / "corpus" / name);
  EXPECT_FALSE(seeds.empty()) << "no seed corpus in tests/fuzz/corpus/" << name;
  auto regressions = inputs(kDir / "regressions" / name);
  seeds.insert(seeds.end(), regressions.begin(), regressions.end());
  for (const auto& p : seeds) {
    SCOPED_TRACE(p.string());
    std::string bytes = readFile(p);
    // A copy of exactly the file's length, so a read past the end is one.
    std::vector<uint8_t> buf(bytes.begin(), bytes.end());
    targets().at(name)(buf.data(), buf.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(targetNames()),
                         [](const auto& p) { return p.param; });

// Every corpus folder belongs to a target (a renamed target leaves none behind).
TEST(Replay, EveryCorpusHasItsTarget) {
  for (const char* sub : {"corpus", "regressions"}) {
    if (!fs::is_directory(kDir / sub)) continue;
    for (const auto& e : fs::directory_iterator(kDir / sub))
      EXPECT_TRUE(targets().count(e.path().filename().string()))
          << sub << "/" << e.path().filename().string() << " has no target";
  }
}

}  // namespace
}  // namespace velora::fuzz
