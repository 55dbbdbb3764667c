// Sealing and storing a typical record (a ~40-byte literal with a description),
// and reading it back, in a temporary vault directory.
//   build/core/bench/zantu_store_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "zantu/core/crypto.hpp"
#include "zantu/core/store.hpp"

namespace {

using namespace zantu::core;
namespace fs = std::filesystem;

SecretRecord typical() {
  return SecretRecord::Literal{SecretValue::from(std::string_view("postgres://app:s3cr3t-Pa55w0rd@db.internal/app")),
                               RecordMeta{Sensitivity::Medium, false, "dev", "app", "database-url",
                                          "primary database connection string", "2026-01-02T03:04:05Z",
                                          "2026-01-02T03:04:05Z"}};
}

MasterKey key() {
  std::array<std::uint8_t, MasterKey::kLen> b;
  b.fill(0x5a);
  return MasterKey(b);
}

struct TempVault {
  TempVault() {
    std::string templ = (fs::temp_directory_path() / "zantu-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
  }
  ~TempVault() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

const Coordinate kCoord = Coordinate::from_str("secret:dev/app/database-url").value();

void BM_Seal(benchmark::State& state) {
  const SecretRecord record = typical();
  const MasterKey k = key();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::seal(record, k));
}

void BM_Open(benchmark::State& state) {
  const MasterKey k = key();
  const SealedRecord sealed = crypto::seal(typical(), k).value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::open(sealed, k));
}

// Includes the fsync of every write, which dominates on a real disk.
void BM_SealAndWrite(benchmark::State& state) {
  TempVault vault;
  const SecretRecord record = typical();
  const MasterKey k = key();
  for (auto _ : state) {
    auto sealed = crypto::seal(record, k);
    if (!sealed || !store::write_record(vault.dir, kCoord, *sealed)) state.SkipWithError("write failed");
  }
}

void BM_ReadAndOpen(benchmark::State& state) {
  TempVault vault;
  const MasterKey k = key();
  if (!store::write_record(vault.dir, kCoord, crypto::seal(typical(), k).value())) std::abort();
  for (auto _ : state) {
    auto r = store::read_record(vault.dir, kCoord, k);
    if (!r || !*r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_Seal);
BENCHMARK(BM_Open);
BENCHMARK(BM_SealAndWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAndOpen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
