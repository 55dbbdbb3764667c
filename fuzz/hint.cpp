// Choosing a hint: for any tables, names and tool error output, choose_hint
// gives what a brute-force reading of its rule gives. The first group, in
// table order, with a pattern that occurs in the lowered output and lies in
// no place where a name stands alone (the lowered name at a place with no
// ASCII letter or digit right before or after it, the match wholly inside
// it) gives the hint. Bytes are drawn from a small alphabet, so that
// patterns, names and their overlapping places are dense.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zantu/providers/common/tool.hpp"

namespace {

using zantu::providers::common::HintGroup;

constexpr std::string_view kLowerAlphabet = "ab-1 ";
constexpr std::string_view kAlphabet = "abAB-1 \xc3";
constexpr std::array<std::string_view, 4> kHints = {"hint 0", "hint 1", "hint 2", "hint 3"};

std::string draw(FuzzedDataProvider& in, std::string_view alphabet, std::size_t min_len, std::size_t max_len) {
  std::string s(in.ConsumeIntegralInRange<std::size_t>(min_len, max_len), '\0');
  for (char& c : s) c = alphabet[in.ConsumeIntegralInRange<std::size_t>(0, alphabet.size() - 1)];
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool same_lowered(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != lower(word[i])) return false;
  }
  return true;
}

// Whether the match of `len` bytes at `at` lies wholly inside a place where a
// name stands alone: every start and every name is tried.
bool inside_a_name(std::string_view text, std::size_t at, std::size_t len, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.empty() || name.size() < len) continue;
    for (std::size_t start = at + len >= name.size() ? at + len - name.size() : 0; start <= at; ++start) {
      const std::size_t end = start + name.size();
      if (!same_lowered(text, start, name)) continue;
      if ((start == 0 || !is_alnum(text[start - 1])) && (end == text.size() || !is_alnum(text[end]))) return true;
    }
  }
  return false;
}

std::string_view oracle(std::string_view text, const std::vector<std::string>& names,
                        const std::vector<std::vector<std::string>>& groups) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::string& pattern : groups[g]) {
      for (std::size_t at = 0; at + pattern.size() <= text.size(); ++at) {
        if (same_lowered(text, at, pattern) && !inside_a_name(text, at, pattern.size(), names)) return kHints[g];
      }
    }
  }
  return kHints.back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Patterns are lower-case and never empty, as in the providers' tables.
  std::vector<std::vector<std::string>> groups(in.ConsumeIntegralInRange<std::size_t>(1, kHints.size() - 1));
  for (auto& patterns : groups) {
    patterns.resize(in.ConsumeIntegralInRange<std::size_t>(1, 3));
    for (std::string& p : patterns) p = draw(in, kLowerAlphabet, 1, 6);
  }
  std::vector<std::string> names(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (std::string& n : names) n = draw(in, kAlphabet, 0, 12);
  const std::string text = draw(in, kAlphabet, 0, 1024);

  std::vector<std::vector<std::string_view>> pattern_views;
  for (const auto& patterns : groups) pattern_views.emplace_back(patterns.begin(), patterns.end());
  std::vector<HintGroup> tables;
  for (std::size_t g = 0; g < groups.size(); ++g) tables.push_back({pattern_views[g], kHints[g]});
  const std::vector<std::string_view> name_views(names.begin(), names.end());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  if (zantu::providers::common::choose_hint(bytes, name_views, tables, kHints.back()) != oracle(text, names, groups)) {
    std::abort();
  }
  return 0;
}
