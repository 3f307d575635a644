// The message store at 1,000, 10,000 and 100,000 records, time per record,
// each beside the cost of the RSA verifications it cannot avoid, measured in
// the same run: new signed records, merging certificates, the feed for the
// pages, archiving, and loading a message file.
//
//   build/bench/store/store_bench [--benchmark_filter=...]
//
// Read the "per_record" counters; the Verify* rows are the baselines.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "content/content_folder.h"
#include "store/store_test_world.h"

namespace parvel {
namespace {

using testing::StoreWorld;
using testing::TestDevice;

constexpr int kMaxRecords = 100000;

/// Signed payments from a peer to another device of this user (no
/// acknowledgement to sign), with a srccert each; made once, shared by all rows.
struct Corpus {
  Corpus() : world(), peer(world.service, "AAAAAAAA.00000001", "+62-813-2") {
    messes.reserve(kMaxRecords);
    certs.reserve(kMaxRecords);
    for (int i = 0; i < kMaxRecords; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "AAAAAAAA.00000001-20261215.101500.%08d", i);
      messes.push_back(peer.Sign(peer.Payment(id, "+62-812-1", "DDDDDDDD.00000004", "EUR", 1.0 + i % 7)));
      certs.push_back(world.service.CertFor(id, "20261215.090000.000001"));
      ids.push_back(id);
    }
  }
  StoreWorld world;
  TestDevice peer;
  std::vector<std::string> messes, certs, ids;
};

Corpus& TheCorpus() {
  static Corpus* corpus = new Corpus();
  return *corpus;
}

/// A fresh store in its own folders holding the first n records (with srccert when merged).
std::unique_ptr<StoreWorld> Filled(int n, bool merged) {
  Corpus& c = TheCorpus();
  auto world = std::make_unique<StoreWorld>();
  for (int i = 0; i < n; ++i) {
    world->store->ProcessMessage(2, "", c.messes[i], merged ? c.certs[i] : "", "", "", "", 1000);
  }
  return world;
}

void PerRecord(benchmark::State& state) {
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

void BM_VerifyMessages(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(c.world.store->keyStore.VerifyMessage(c.messes[i], "+62-813-2"));
  }
  PerRecord(state);
}

void BM_ProcessNewRecords(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<StoreWorld>();
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) world->store->ProcessMessage(2, "", c.messes[i], "", "", "", "", 1000);
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
  }
  PerRecord(state);
}

void BM_VerifyCertificates(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(c.world.store->keyStore.VerifyCertificate(c.certs[i]));
  }
  PerRecord(state);
}

void BM_MergeCertificates(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto world = Filled(n, false);
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) world->store->ProcessMessage(2, "", "", c.certs[i], "", "", "", 1000);
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
  }
  PerRecord(state);
}

void BM_MessagesSince(benchmark::State& state) {
  auto world = Filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(world->store->MessagesSince(0));
  PerRecord(state);
}

/// A pass that finds every record listed in both users' day files and drops it.
void BM_ArchiveMessages(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto world = Filled(n, true);
    {
      std::lock_guard<std::mutex> guard(world->store->settingsLock);
      world->store->accountInfo = "{\"folder\":\"f1\"}";
      world->store->userId = "+62-812-1";
    }
    JSONObject day;
    for (int i = 0; i < n; ++i) {
      const std::string& id = c.ids[i];
      const size_t dash = id.find('-');
      day.Set("m" + id.substr(dash + 1) + "-" + id.substr(0, dash), "1");
    }
    const std::string text = day.ToString();
    world->content->GetFolder("+62-813-2.")->WriteLocal("mess20261215.txt", text);
    world->content->GetFolder("+62-812-1")->WriteLocal("mess20261215.txt", text);
    state.ResumeTiming();
    benchmark::DoNotOptimize(world->store->ArchiveMessagesAt(2000000000));
    state.PauseTiming();
    if (world->store->RecordCount() != 0) state.SkipWithError("records left");
    world.reset();
    state.ResumeTiming();
  }
  PerRecord(state);
}

void BM_LoadMessageFile(benchmark::State& state) {
  auto source = Filled(static_cast<int>(state.range(0)), true);
  const std::string text = source->store->MessagesText();
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<StoreWorld>();
    state.ResumeTiming();
    world->store->LoadMessagesText(text);
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
  }
  PerRecord(state);
}

/// What loading a record must verify: the message and its certificate.
void BM_VerifyMessagesAndCertificates(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(c.world.store->keyStore.VerifyMessage(c.messes[i], "+62-813-2"));
      benchmark::DoNotOptimize(c.world.store->keyStore.VerifyCertificate(c.certs[i]));
    }
  }
  PerRecord(state);
}

#define SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_VerifyMessages) SIZES;
BENCHMARK(BM_ProcessNewRecords) SIZES;
BENCHMARK(BM_VerifyCertificates) SIZES;
BENCHMARK(BM_MergeCertificates) SIZES;
BENCHMARK(BM_MessagesSince) SIZES;
BENCHMARK(BM_ArchiveMessages) SIZES;
BENCHMARK(BM_VerifyMessagesAndCertificates) SIZES;
BENCHMARK(BM_LoadMessageFile) SIZES;

}  // namespace
}  // namespace parvel

BENCHMARK_MAIN();
