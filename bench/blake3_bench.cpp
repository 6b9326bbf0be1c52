// Keyed BLAKE3 against libsodium's keyed BLAKE2b (crypto_generichash, 32-byte
// key and output) at tunnel packet sizes. Each pair runs back to back and
// every figure is the fastest of several repetitions, so the ratio table at
// the end stays meaningful on a noisy machine.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "proto/blake3.h"

namespace {

using kestrune::proto::blake3_backend_name;
using kestrune::proto::blake3_force_portable_for_testing;
using kestrune::proto::blake3_keyed_hash;
using kestrune::proto::blake3_keyed_hash_16;

// Message lengths for the single-message variants. main registers each variant once per length and
// reads the summary tables back by the same number.
constexpr std::size_t kLengths[] = {64, 96, 512, 1500};
// Packets per receive batch for the batched tag runs, also used as the benchmark argument.
constexpr std::size_t kBatches[] = {2, 4, 8, 16, 32};

// Random key and data, drawn once per run outside the timed loop. randombytes_buf relies on the
// sodium_init call at the start of main.
struct Fixture {
  std::array<std::uint8_t, 32> key{};
  std::vector<std::uint8_t> data;
  explicit Fixture(std::size_t len) : data(len) {
    randombytes_buf(key.data(), key.size());
    randombytes_buf(data.data(), data.size());
  }
};

void bm_blake3(benchmark::State& state, std::size_t len) {
  Fixture f(len);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    blake3_keyed_hash(f.key, f.data, out);
    // DoNotOptimize and ClobberMemory stop the compiler from discarding a hash whose output is
    // never read.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Throughput is iterations times message length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

void bm_blake2b(benchmark::State& state, std::size_t len) {
  Fixture f(len);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    crypto_generichash(out.data(), out.size(), f.data.data(), f.data.size(), f.key.data(), f.key.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// The packet tag: a 32-byte header and the payload read in place.
void bm_tag16(benchmark::State& state, std::size_t len) {
  Fixture f(len);
  std::array<std::uint8_t, 16> out{};
  // The first 32 bytes serve as the header and the rest as the body, so len must be at least 32.
  // Every entry of kLengths is.
  const auto all = std::span<const std::uint8_t>(f.data);
  for (auto _ : state) {
    blake3_keyed_hash_16(f.key, all.first(32), all.subspan(32), out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// Tags of a receive batch: `batch` packets of a 32-byte header and a
// 1200-byte payload, each under its own key; reported per packet.
constexpr std::size_t kBatchPayload = 1200;

void bm_tag16_batch(benchmark::State& state, std::size_t batch, bool many, const char* backend = nullptr) {
  // If the named backend cannot be forced, the run is marked as an error. TableReporter then
  // records no min for it, and the table shows n/a.
  if (backend != nullptr && !kestrune::proto::blake3_force_backend_for_testing(backend)) {
    state.SkipWithError("backend not available on this CPU");
    return;
  }
  std::vector<std::array<std::uint8_t, 32>> keys(batch);
  std::vector<std::vector<std::uint8_t>> packets(batch, std::vector<std::uint8_t>(32 + kBatchPayload));
  std::vector<std::array<std::uint8_t, 16>> tags(batch);
  std::vector<kestrune::proto::TagJob> jobs;
  for (std::size_t i = 0; i < batch; ++i) {
    randombytes_buf(keys[i].data(), keys[i].size());
    randombytes_buf(packets[i].data(), packets[i].size());
    const auto p = std::span<const std::uint8_t>(packets[i]);
    // Each job points into keys, packets and tags. All three are sized before this loop and never
    // resized, so the pointers stay valid for the whole run.
    jobs.push_back({keys[i].data(), p.first(32), p.subspan(32), tags[i].data()});
  }
  for (auto _ : state) {
    // Both branches hash the same jobs, so the two registrations differ only in whether the batch
    // goes through one call.
    if (many) {
      kestrune::proto::blake3_keyed_hash_16_many(jobs);
    } else {
      for (const auto& j : jobs) {
        blake3_keyed_hash_16(std::span<const std::uint8_t, 32>(j.key, 32), j.head, j.body,
                             std::span<std::uint8_t, 16>(j.out, 16));
      }
    }
    benchmark::DoNotOptimize(tags.data());
    benchmark::ClobberMemory();
  }
  // Resets any forced backend before later benchmarks run in the same process.
  kestrune::proto::blake3_force_backend_for_testing(nullptr);
  // The count is packets, iterations times batch. kIsRate divides it by elapsed time and kInvert
  // flips that into time per packet.
  state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bm_blake3_portable(benchmark::State& state, std::size_t len) {
  // Portable mode is switched off again after the run so the variants registered beside it use the
  // normal backend.
  blake3_force_portable_for_testing(true);
  bm_blake3(state, len);
  blake3_force_portable_for_testing(false);
}

// Passes everything on to the console and keeps the "min" aggregate of each benchmark.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  // Colour is used only when stdout is a terminal.
  TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only the "min" aggregate is stored, keyed as "name/arg", for example "blake3_keyed/64".
      // Runs that ended in an error are left out.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" && !run.error_occurred) {
        ns_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Gives -1 when no min was recorded. print_cell shows that as n/a, and ratio passes it on.
  double ns(const std::string& fn, std::size_t len) const {
    auto it = ns_.find(fn + "/" + std::to_string(len));
    return it == ns_.end() ? -1.0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

void print_cell(double v, int decimals) {
  if (v < 0) {
    std::printf(", n/a");
  } else {
    std::printf(", %.*f", decimals, v);
  }
}

// Gives -1 when either side is missing or b is not positive, so a missing figure never enters a
// division.
double ratio(double a, double b) { return a < 0 || b <= 0 ? -1.0 : a / b; }

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return 1;
  }
  // Receives the per-repetition values of one benchmark. With Repetitions(5) the vector is never
  // empty.
  auto min_of = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  struct Variant {
    const char* name;
    void (*fn)(benchmark::State&, std::size_t);
  };
  const Variant variants[] = {{"blake3_keyed", bm_blake3},
                              {"blake2b_keyed", bm_blake2b},
                              {"blake3_tag16", bm_tag16},
                              {"blake3_keyed_portable", bm_blake3_portable}};
  for (std::size_t len : kLengths) {
    for (const Variant& v : variants) {
      // Arg(len) becomes the args part of the run name that TableReporter keys on.
      // DisplayAggregatesOnly hides the individual repetitions.
      benchmark::RegisterBenchmark(v.name, v.fn, len)
          ->Arg(static_cast<std::int64_t>(len))
          ->Unit(benchmark::kNanosecond)
          ->MinTime(0.1)
          ->Repetitions(5)
          ->ComputeStatistics("min", min_of)
          ->DisplayAggregatesOnly(true);
    }
  }
  for (std::size_t batch : kBatches) {
    for (bool many : {false, true}) {
      // The lambda captures many, so one function of State and size serves both registrations.
      benchmark::RegisterBenchmark(many ? "blake3_tag16_many" : "blake3_tag16_one_by_one",
                                   [many](benchmark::State& st, std::size_t n) { bm_tag16_batch(st, n, many); }, batch)
          ->Arg(static_cast<std::int64_t>(batch))
          ->Unit(benchmark::kNanosecond)
          ->MinTime(0.1)
          ->Repetitions(5)
          ->ComputeStatistics("min", min_of)
          ->DisplayAggregatesOnly(true);
    }
    // Registered for every batch size. On a CPU without that backend it reports an error and its
    // column shows n/a.
    benchmark::RegisterBenchmark("blake3_tag16_many_avx2",
                                 [](benchmark::State& st, std::size_t n) { bm_tag16_batch(st, n, true, "avx2"); }, batch)
        ->Arg(static_cast<std::int64_t>(batch))
        ->Unit(benchmark::kNanosecond)
        ->MinTime(0.1)
        ->Repetitions(5)
        ->ComputeStatistics("min", min_of)
        ->DisplayAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  // Initialize consumes the benchmark flags. Any argument left over is reported, and the program
  // exits with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  // The reporter fills its map during the runs. The summary tables below read from that map, so
  // they must come after this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nblake3 backend: %s (fastest of 5 repetitions each)\n", blake3_backend_name());
  std::printf("len, blake3 ns, blake2b ns, ratio\n");
  for (std::size_t len : kLengths) {
    double b3 = reporter.ns("blake3_keyed", len);
    double b2 = reporter.ns("blake2b_keyed", len);
    std::printf("%zu", len);
    print_cell(b3, 1);
    print_cell(b2, 1);
    print_cell(ratio(b3, b2), 2);
    std::printf("\n");
  }
  std::printf("\nlen, tag16 ns, portable blake3 ns, portable ratio\n");
  for (std::size_t len : kLengths) {
    double tag = reporter.ns("blake3_tag16", len);
    double portable = reporter.ns("blake3_keyed_portable", len);
    std::printf("%zu", len);
    print_cell(tag, 1);
    print_cell(portable, 1);
    // The portable ratio compares portable BLAKE3 with BLAKE2b at the same length, as the first
    // table does for the normal backend.
    print_cell(ratio(portable, reporter.ns("blake2b_keyed", len)), 2);
    std::printf("\n");
  }
  std::printf("\nbatch of 1200-byte packets, ns per packet: one by one, many at once, speed-up, many at once with "
              "the avx2 lanes\n");
  for (std::size_t batch : kBatches) {
    const double one = reporter.ns("blake3_tag16_one_by_one", batch);
    const double many = reporter.ns("blake3_tag16_many", batch);
    const double avx2 = reporter.ns("blake3_tag16_many_avx2", batch);
    std::printf("%zu", batch);
    // A batch run times a whole batch per iteration, so the min is divided by batch. For example,
    // 3200 ns for 8 packets is 400 ns each.
    print_cell(one < 0 ? -1.0 : one / static_cast<double>(batch), 1);
    print_cell(many < 0 ? -1.0 : many / static_cast<double>(batch), 1);
    // Speed-up is the one-by-one time over the many-at-once time for the same batch. Above 1 means
    // batching is faster.
    print_cell(ratio(one, many), 2);
    print_cell(avx2 < 0 ? -1.0 : avx2 / static_cast<double>(batch), 1);
    std::printf("\n");
  }
  std::printf("\ntargets: ratio <= 1.10 at 1500 bytes, <= 0.50 at 64 bytes\n");
  return 0;
}
