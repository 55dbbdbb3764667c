// Choosing the hint of a failed `aws` run from the largest standard error a
// run can leave (`kMaxToolOutputLen`), through `classify_failure` so that the
// real tables are timed. The call holds the interpreter lock, so it should
// cost a few plain passes over the text, whatever the names, their length and
// however often they occur: BM_NoNames is the same size without a name, and
// the last two cases are plain passes, for scale.
//   build/providers/common/bench/zantu_hint_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "zantu/core/secret.hpp"
#include "zantu/core/utf8.hpp"
#include "zantu/providers/aws/aws.hpp"
#include "zantu/providers/common/tool.hpp"

namespace {

using zantu::providers::aws::AwsRef;
using zantu::providers::common::kMaxToolOutputLen;

// As many whole copies of `piece` as `kMaxToolOutputLen` bytes hold.
std::string filled_with(std::string_view piece) {
  std::string text;
  text.reserve(kMaxToolOutputLen);
  while (text.size() + piece.size() <= kMaxToolOutputLen) text += piece;
  return text;
}

// A secret name of 512 bytes made of one of the tool's own words.
std::string name_of_patterns() {
  std::string name = "forbidden";
  while (name.size() + 10 <= 512) name += "/forbidden";
  name.resize(512, '/');
  return name;
}

constexpr std::string_view kAccessHint =
    "aws is not authenticated or lacks access (refresh credentials, e.g. `aws sso login`; check the IAM permission "
    "for secretsmanager:GetSecretValue)";

// Classifies `err` for `ref` and checks the hint: the fallback where a case
// is built so that no match counts and the whole text is looked at.
void classify(benchmark::State& state, const AwsRef& ref, const std::string& err,
              std::string_view hint = "the `aws` invocation failed") {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(err.data()), err.size());
  const std::string want = "aws-sm: " + std::string(hint) + " [";
  for (auto _ : state) {
    auto got = zantu::providers::aws::classify_failure(ref, 255, bytes);
    if (!got.detail().starts_with(want)) state.SkipWithError("another hint was chosen");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * err.size()));
}

// The region and the secret name at nearly every byte, never alone.
void BM_NamesEverywhere(benchmark::State& state) { classify(state, {"e", "ee"}, filled_with("e")); }
BENCHMARK(BM_NamesEverywhere)->Unit(benchmark::kMillisecond);

// The same size with none of the names in it.
void BM_NoNames(benchmark::State& state) { classify(state, {"e", "ee"}, filled_with("x")); }
BENCHMARK(BM_NoNames)->Unit(benchmark::kMillisecond);

// A name of 512 bytes that holds a pattern 51 times, standing alone all
// through the text: every match lies inside it and is passed over.
void BM_LongNameOfPatterns(benchmark::State& state) {
  const std::string name = name_of_patterns();
  classify(state, {"eu-west-1", name}, filled_with(name + " "));
}
BENCHMARK(BM_LongNameOfPatterns)->Unit(benchmark::kMillisecond);

// A region that holds a pattern, all through the text but never alone, each
// time inside the secret name, which stands alone: the region's places are
// searched to the end, and every match lies inside the secret name.
void BM_NameHoldingAPatternNeverAlone(benchmark::State& state) {
  classify(state, {"xforbidden", "axforbidden"}, filled_with("axforbidden "));
}
BENCHMARK(BM_NameHoldingAPatternNeverAlone)->Unit(benchmark::kMillisecond);

// A secret name with a short period, made of one of the tool's words, in an
// output made of the same period: a place of the name every period, each
// overlapping the last. "Alone": "forbidden/forbidden/.../forbidden" in
// "forbidden/forbidden/...", standing alone at every place (so its length is
// 9 modulo 10), every match inside a place. "Never alone": "forbidden" again
// and again, cut to the length, in "forbiddenforbidden...", where it never
// stands alone, so its places are sought to the end and the first match
// counts. 131,071 bytes is the longest argument exec passes.
void BM_PeriodicName(benchmark::State& state, std::size_t len, bool alone) {
  const std::string_view period = alone ? "forbidden/" : "forbidden";
  std::string name;
  while (name.size() < len) name += period;
  name.resize(len);
  if (alone && !name.ends_with("forbidden")) state.SkipWithError("an alone name must end a period's word");
  classify(state, {"eu-west-1", name}, filled_with(period), alone ? "the `aws` invocation failed" : kAccessHint);
}
BENCHMARK_CAPTURE(BM_PeriodicName, alone_9, 9, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeriodicName, alone_509, 509, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeriodicName, alone_15999, 15999, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeriodicName, alone_131069, 131069, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeriodicName, never_alone_512, 512, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeriodicName, never_alone_16000, 16000, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeriodicName, never_alone_131071, 131071, false)->Unit(benchmark::kMillisecond);

// A name made of the period but for one byte in its middle, so it never
// occurs while its first half does at every period: the worst for a search
// that checks the whole name at each candidate place.
void BM_PeriodicNameNearMiss(benchmark::State& state, std::size_t len) {
  std::string name;
  while (name.size() < len) name += "forbidden/";
  name.resize(len);
  name[len / 2 / 10 * 10 + 8] = 'x';
  classify(state, {"eu-west-1", name}, filled_with("forbidden/"), kAccessHint);
}
BENCHMARK_CAPTURE(BM_PeriodicNameNearMiss, 249, 249)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeriodicNameNearMiss, 131069, 131069)->Unit(benchmark::kMillisecond);

// The same outputs, for the reference "aws-sm://eu-west-1/app/key", whose
// names are not in them.
void BM_PeriodicOutputWithoutTheName(benchmark::State& state, bool alone) {
  classify(state, {"eu-west-1", "app/key"}, filled_with(alone ? "forbidden/" : "forbidden"), kAccessHint);
}
BENCHMARK_CAPTURE(BM_PeriodicOutputWithoutTheName, alone, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeriodicOutputWithoutTheName, never_alone, false)->Unit(benchmark::kMillisecond);

// For scale: the lowered copy the call starts with.
void BM_LoweredCopy(benchmark::State& state) {
  const std::string err = filled_with("x");
  for (auto _ : state) {
    zantu::core::SecretBuffer lowered(err);
    std::ranges::transform(std::span(lowered.data(), lowered.size()), lowered.data(),
                           [](std::uint8_t b) {
                             return static_cast<std::uint8_t>(zantu::core::utf8::ascii_lower(static_cast<char>(b)));
                           });
    benchmark::DoNotOptimize(lowered.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * err.size()));
}
BENCHMARK(BM_LoweredCopy)->Unit(benchmark::kMillisecond);

// For scale: one memmem(3) search for a pattern that is not there.
void BM_OneFind(benchmark::State& state) {
  const std::string err = filled_with("x");
  const std::string_view absent = "getaddrinfo";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::memmem(err.data(), err.size(), absent.data(), absent.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * err.size()));
}
BENCHMARK(BM_OneFind)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
