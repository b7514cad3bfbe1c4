// Speed of the audit chains: what an append costs next to signing the same
// bytes, how appends scale over threads, how verification spreads over the
// cores, what a sink file adds to an append's latency, and what a large
// drain costs.
//
//   audit_bench                                   (everything; about two minutes)
//   audit_bench --benchmark_filter=Append         (a part)
//   AMBREL_DRAIN_ENTRIES=100000 audit_bench --benchmark_filter=Drain
//
// Ratios are printed at the end from the same run.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/pq/audit.h"
#include "ambrel/pq/audit_sink.h"
#include "figures.h"
#include "primitives.h"

namespace {

using namespace ambrel;
using namespace ambrel::pq;

double thread_cpu_seconds() { return bench::clock_seconds(CLOCK_THREAD_CPUTIME_ID); }
double wall_seconds() { return bench::clock_seconds(CLOCK_MONOTONIC); }

const AmbrelKeyPair& pair() {
  static const AmbrelKeyPair* const instance = new AmbrelKeyPair(AmbrelKeyPair::generate());
  return *instance;
}

AuditEntry entry(std::uint64_t n) {
  AuditEntry e;
  e.id = Uuid::new_v4();
  e.evaluation_id = Uuid::new_v4();
  e.session_id = Uuid::new_v4();
  e.timestamp = UtcTime::now();
  e.principal_id = "agent-" + std::to_string(n % 100);
  e.action_name = "files.read";
  e.resource = "/srv/shared/report-" + std::to_string(n) + ".txt";
  e.verdict = "permit";
  e.verdict_detail = "policy agents-read-files";
  e.decided_by = "policy";
  e.ip = "10.1.2.3";
  return e;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ------------------------------------------------------------------ append

// The pair's keys, expanded once: the raw baselines sign the fastest way
// OpenSSL allows, with the keys kept.
std::pair<prim::MlDsaSigningKey, prim::Ed25519SigningKey> raw_signing_keys() {
  auto ml_dsa = prim::MlDsaSigningKey::from_seed(
      std::span<const std::uint8_t, prim::kMlDsaSeed>(pair().ml_dsa_signing_key().data(), prim::kMlDsaSeed));
  auto ed25519 = prim::Ed25519SigningKey::from_seed(
      std::span<const std::uint8_t, prim::kEd25519Seed>(pair().ed25519_signing_key().data(), prim::kEd25519Seed));
  if (!ml_dsa || !ed25519) std::abort();
  return {std::move(*ml_dsa), std::move(*ed25519)};
}

// The bytes a format-2 append signs for `e` at the chain's next place.
Bytes link_bytes_of(const AuditEntry& e, std::uint64_t index, const std::string& previous) {
  SignedAuditEntry entry;
  entry.format = EntryFormat::kSignedLinks;
  entry.index = index;
  entry.previous_hash = previous;
  const std::string text = audit_entry_json(e);
  entry.signed_payload.data.assign(text.begin(), text.end());
  entry.signed_payload.key_id = pair().id();
  entry.signed_payload.nonce = Uuid::new_v4().to_string();
  entry.signed_payload.signed_at = UtcTime::now();
  return entry.link_bytes(true);
}

// lib: SignedAuditChain::append (format 2); raw: ML-DSA-65 and Ed25519
// signatures of the same link bytes by the bare primitives with kept keys,
// those bytes built too. Alternating call by call.
void BM_PairedAppend(benchmark::State& state) {
  SignedAuditChain chain(pair());
  std::uint64_t n = 0;
  double lib = 0, raw = 0;
  const auto [ml_dsa_key, ed25519_key] = raw_signing_keys();
  for (auto _ : state) {
    const AuditEntry e = entry(n++);
    double start = thread_cpu_seconds();
    benchmark::DoNotOptimize(chain.append(e));
    lib += thread_cpu_seconds() - start;

    start = thread_cpu_seconds();
    const Bytes message = link_bytes_of(e, n, chain.head_hash());
    benchmark::DoNotOptimize(prim::ml_dsa_sign(ml_dsa_key, message));
    benchmark::DoNotOptimize(prim::ed25519_sign(ed25519_key, message));
    raw += thread_cpu_seconds() - start;
  }
  state.counters["lib_us"] = lib / static_cast<double>(state.iterations()) * 1e6;
  state.counters["raw_us"] = raw / static_cast<double>(state.iterations()) * 1e6;
  bench::figures()["append / raw sign"] = lib / raw;
}
BENCHMARK(BM_PairedAppend)->Unit(benchmark::kMicrosecond)->MinTime(5.0);

// Appends from one and from two threads to one chain. Signing happens
// outside the lock, but format 2 publishes in slot order (a failed signature
// must never leave a hole): the append holding slot k + 1 waits until slot k
// is published. ML-DSA-65 signing time varies several-fold with the message
// (its rejection loop), so two threads pay about the slower of two
// signatures per pair of slots. Format 1, linked after signing, needs no
// order and shows what the cores alone give.
double append_from_threads(unsigned threads, std::uint64_t per_thread,
                           EntryFormat format = kDefaultEntryFormat) {
  SignedAuditChain chain(pair(), true, {}, format);
  std::vector<std::thread> pool;
  const double start = wall_seconds();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&chain, per_thread, t] {
      for (std::uint64_t i = 0; i < per_thread; ++i) (void)chain.append(entry(t * per_thread + i));
    });
  }
  for (auto& thread : pool) thread.join();
  return static_cast<double>(threads * per_thread) / (wall_seconds() - start);
}

// The same signing work without the chain, for comparison: how the
// primitives themselves scale over two threads on this machine.
double sign_from_threads(unsigned threads, std::uint64_t per_thread) {
  const auto [ml_dsa_key, ed25519_key] = raw_signing_keys();
  std::vector<std::thread> pool;
  const double start = wall_seconds();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < per_thread; ++i) {
        const std::string text = audit_entry_json(entry(t * per_thread + i));
        const Bytes message(text.begin(), text.end());
        benchmark::DoNotOptimize(prim::ml_dsa_sign(ml_dsa_key, message));
        benchmark::DoNotOptimize(prim::ed25519_sign(ed25519_key, message));
      }
    });
  }
  for (auto& thread : pool) thread.join();
  return static_cast<double>(threads * per_thread) / (wall_seconds() - start);
}

// Five rounds, each timing one and two threads back to back; the medians
// of the per-round ratios, which a busy neighbour disturbs least.
void BM_AppendThreads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> appends, original_appends, signatures, one_thread_rates;
    for (int round = 0; round < 5; ++round) {
      const double one = append_from_threads(1, 300);
      appends.push_back(append_from_threads(2, 300) / one);
      one_thread_rates.push_back(one);
      const double original_one = append_from_threads(1, 300, EntryFormat::kOriginal);
      original_appends.push_back(append_from_threads(2, 300, EntryFormat::kOriginal) / original_one);
      const double raw_one = sign_from_threads(1, 300);
      signatures.push_back(sign_from_threads(2, 300) / raw_one);
    }
    bench::figures()["appends/s, 1 thread (median)"] = median(one_thread_rates);
    bench::figures()["appends: 2 threads / 1 thread (median of 5)"] = median(appends);
    bench::figures()["format-1 appends: 2 threads / 1 thread (median of 5)"] = median(original_appends);
    bench::figures()["raw signatures: 2 threads / 1 thread (median of 5)"] = median(signatures);
  }
}
BENCHMARK(BM_AppendThreads)->Unit(benchmark::kMillisecond)->Iterations(1);

// ------------------------------------------------------------------ verify

const std::string& hybrid_jsonl(std::size_t count) {
  static std::map<std::size_t, std::string> cache;
  auto& text = cache[count];
  if (text.empty()) {
    SignedAuditChain chain(pair());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < 2; ++t) {
      pool.emplace_back([&chain, count, t] {
        for (std::size_t i = t; i < count; i += 2) (void)chain.append(entry(i));
      });
    }
    for (auto& thread : pool) thread.join();
    text = chain.export_jsonl();
  }
  return text;
}

// verify_jsonl of 10,000 hybrid format-2 entries on one thread, on two
// threads, on all cores, and the bare verification of the same signatures
// on one thread; three rounds, medians of the per-round ratios. Run it
// pinned to two cores (taskset -c 0,1) for the two-core figure.
void BM_VerifyJsonl(benchmark::State& state) {
  const std::string& jsonl = hybrid_jsonl(10000);
  const PublicKeyBundle keys = pair().public_keys();
  const auto entries = parse_jsonl(jsonl).value().entries;
  // The raw side parses the keys once, as the chain's verification does.
  const auto ml_dsa_key = *prim::MlDsaVerifyingKey::from_bytes(
      std::span<const std::uint8_t, prim::kMlDsaVerifyingKey>(keys.ml_dsa_verifying_key.data(), prim::kMlDsaVerifyingKey));
  const prim::Ed25519VerifyingKey ed_key(
      std::span<const std::uint8_t, prim::kEd25519PublicKey>(keys.ed25519_verifying_key.data(), 32));
  const auto timed = [](auto&& work) {
    const double start = wall_seconds();
    work();
    return wall_seconds() - start;
  };
  for (auto _ : state) {
    std::vector<double> speed_ups, two_thread_speed_ups, overheads;
    for (int round = 0; round < 3; ++round) {
      const double one = timed([&] {
        if (SignedAuditChain::verify_jsonl(jsonl, keys, {.hybrid = true, .threads = 1}).value_or(0) != 10000) {
          state.SkipWithError("verify failed");
        }
      });
      const double two = timed([&] { (void)SignedAuditChain::verify_jsonl(jsonl, keys, {.hybrid = true, .threads = 2}); });
      const double all = timed([&] { (void)SignedAuditChain::verify_jsonl(jsonl, keys, {.hybrid = true, .threads = 0}); });
      const double raw = timed([&] {
        for (const SignedAuditEntry& e : entries) {
          const Bytes message = e.link_bytes(true);
          benchmark::DoNotOptimize(prim::ml_dsa_verify(
              ml_dsa_key, message,
              std::span<const std::uint8_t, prim::kMlDsaSignature>(e.signed_payload.ml_dsa_signature.data(), 3309)));
          benchmark::DoNotOptimize(prim::ed25519_verify(
              ed_key, message, std::span<const std::uint8_t, 64>(e.signed_payload.ed25519_signature->data(), 64)));
        }
      });
      speed_ups.push_back(one / all);
      two_thread_speed_ups.push_back(one / two);
      overheads.push_back(one / raw);
      state.counters["one_thread_s"] = one;
      state.counters["all_cores_s"] = all;
      state.counters["raw_s"] = raw;
    }
    bench::figures()["verify_jsonl 10k: one thread / all cores (speed-up, median of 3)"] = median(speed_ups);
    bench::figures()["verify_jsonl 10k: one thread / two threads (speed-up, median of 3)"] =
        median(two_thread_speed_ups);
    bench::figures()["verify_jsonl 10k: one thread / raw verification (median of 3)"] = median(overheads);
    bench::figures()["verify_jsonl 10k: parsing alone, seconds"] = timed([&] { benchmark::DoNotOptimize(parse_jsonl(jsonl)); });
  }
}
BENCHMARK(BM_VerifyJsonl)->Unit(benchmark::kMillisecond)->Iterations(1);

// ----------------------------------------------------------------- latency

double p99(std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  return latencies[latencies.size() * 99 / 100];
}

// Append latencies of a chain without a sink and of a managed chain whose
// worker flushes to a real file, interleaved so that both see the same load.
void BM_ManagedAppendLatency(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ambrel_audit_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    SignedAuditChain plain(pair());
    auto managed = ManagedAuditChain::open(pair(), (dir / "sink.jsonl").string(),
                                           {.max_entries = 64, .min_retained = 0})
                       .value();
    std::vector<double> plain_latency, managed_latency;
    for (std::uint64_t i = 0; i < 2000; ++i) {
      const AuditEntry e = entry(i);
      double start = wall_seconds();
      (void)plain.append(e);
      plain_latency.push_back(wall_seconds() - start);
      start = wall_seconds();
      (void)managed->append(e);
      managed_latency.push_back(wall_seconds() - start);
    }
    state.counters["plain_p99_us"] = p99(plain_latency) * 1e6;
    state.counters["managed_p99_us"] = p99(managed_latency) * 1e6;
    state.counters["evicted"] = static_cast<double>(managed->stats().entries_evicted);
    bench::figures()["append p99: managed with sink / plain"] = p99(managed_latency) / p99(plain_latency);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ManagedAppendLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

// ------------------------------------------------------------------- drain

// Counts the batches a sink receives.
class CountingSink final : public AuditSink {
 public:
  explicit CountingSink(std::shared_ptr<AuditSink> target) : target_(std::move(target)) {}
  Result<void, PqError> write_batch(std::span<const SignedAuditEntry> entries) override {
    ++batches;
    return target_->write_batch(entries);
  }
  int batches = 0;

 private:
  std::shared_ptr<AuditSink> target_;
};

// A drain of AMBREL_DRAIN_ENTRIES entries (default 10,000): one batch, so
// one open, write, fsync and close of the file.
void BM_Drain(benchmark::State& state) {
  const char* configured = std::getenv("AMBREL_DRAIN_ENTRIES");
  const std::uint64_t count = configured != nullptr ? std::strtoull(configured, nullptr, 10) : 10000;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ambrel_audit_drain_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    state.PauseTiming();
    auto sink = std::make_shared<CountingSink>(JsonlFileSink::open((dir / "sink.jsonl").string()).value());
    auto chain = ManagedAuditChain::open(pair(), sink, {.buffer_ceiling = count + 1}).value();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < 2; ++t) {
      pool.emplace_back([&, t] {
        for (std::uint64_t i = t; i < count; i += 2) (void)chain->append(entry(i));
      });
    }
    for (auto& thread : pool) thread.join();
    state.ResumeTiming();
    const double start = wall_seconds();
    const std::uint64_t drained = chain->drain().value_or(0);
    const double seconds = wall_seconds() - start;
    state.counters["entries"] = static_cast<double>(drained);
    state.counters["batches"] = sink->batches;
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(dir / "sink.jsonl")) / 1e6;
    bench::figures()["drain of " + std::to_string(count) + " entries: seconds"] = seconds;
    bench::figures()["drain of " + std::to_string(count) + " entries: batches"] = sink->batches;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Drain)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return ambrel::bench::run_benchmarks_and_print_figures(argc, argv); }
