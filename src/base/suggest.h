#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velora {

// The candidate a mistyped word most likely meant, for "did you mean …?" after an unknown
// command or flag: the nearest by edit distance (a swap of two neighbouring letters counts
// as one edit), when it is at most one edit away from a word of up to three letters or
// two from a longer one; otherwise the only candidate the word begins (three letters or
// more). Empty when nothing is near enough.
std::string nearestWord(std::string_view word, const std::vector<std::string>& candidates);

// The edit distance between a and b: insertions, deletions, substitutions and swaps of
// two neighbouring characters, each one edit.
size_t editDistance(std::string_view a, std::string_view b);

}  // namespace velora
