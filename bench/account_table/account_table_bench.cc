// The account table with 10 merchants, 50 groups and 1,000 to 100,000 message
// records of which 1 % are payments under way, against a bare scan that reads
// the same fields of every record under the same lock, in the same run.
//
//   build/bench/account_table/account_table_bench
//
// Compare "per_record" of BM_AccountTable with BM_BareScan at the same size.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "store/store_test_world.h"

namespace parvel {
namespace {

using testing::StoreWorld;

std::unique_ptr<StoreWorld> World(int records) {
  auto world = std::make_unique<StoreWorld>("+62-812-1");
  const std::string own = world->DeviceId();
  JSONObject status;
  status.Set("userid", "+62-812-1");
  status.Set("name", "Ayu");
  status.Set("amount", "EUR|120.50|IDR|250000|USD|3");
  for (int i = 1; i <= 10; ++i) {
    status.Set("merchant" + std::to_string(i), "m" + std::to_string(i) + "|Shop " + std::to_string(i) + "|EUR|5|IDR|100");
  }
  JSONObject groups;
  for (int g = 0; g < 50; ++g) {
    JSONObject group;
    group.Set("name", "Group " + std::to_string(g));
    group.Set("folder", "f" + std::to_string(g));
    groups.Set("g" + std::to_string(g), group);
  }
  JSONObject info;
  info.Set("folder", "abc");
  info.Set("groups", groups);
  {
    std::lock_guard<std::mutex> guard(world->store->settingsLock);
    world->store->loginStatus = status.ToString();
    world->store->accountInfo = info.ToString();
  }
  // Records are put in directly: the table reads fields, not signatures.
  std::lock_guard<std::mutex> guard(world->store->queueLock);
  for (int i = 0; i < records; ++i) {
    MessageRecord r;
    char id[64];
    std::snprintf(id, sizeof id, "-20261215.101500.%08d", i);
    const bool pending = i % 100 == 0;
    const bool mine = i % 2 == 0;
    r.id = (mine ? own : std::string("AAAAAAAA.00000001")) + id;
    r.devid = mine ? own : "AAAAAAAA.00000001";
    r.todev = mine ? "AAAAAAAA.00000001" : own;
    r.userid = mine ? "+62-812-1" : "+62-813-2";
    r.to = mine ? "+62-813-2" : (i % 3 == 0 ? "m1" : "+62-812-1");
    r.currency = i % 5 == 0 ? "IDR" : "EUR";
    r.amount = 1.25;
    r.mess = std::string(300, 'x');
    if (!pending) r.srccert = r.dstcert = std::string(200, 'c');
    world->store->messages.emplace(r.id, std::move(r));
  }
  return world;
}

void PerRecord(benchmark::State& state) {
  state.counters["per_record"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AccountTable(benchmark::State& state) {
  auto world = World(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(world->store->AccountTable());
  PerRecord(state);
}

/// What the table cannot avoid: every record's payment fields, under the lock.
void BM_BareScan(benchmark::State& state) {
  auto world = World(static_cast<int>(state.range(0)));
  const std::string own = world->DeviceId();
  for (auto _ : state) {
    int pending = 0;
    double sum = 0;
    std::lock_guard<std::mutex> guard(world->store->queueLock);
    for (const auto& [id, r] : world->store->messages) {
      if (r.currency.empty() || r.amount == 0) continue;
      if (r.srccert.empty() && r.devid == own) ++pending, sum -= r.amount;
      if (r.dstcert.empty() && r.todev == own) ++pending, sum += r.amount;
    }
    benchmark::DoNotOptimize(pending);
    benchmark::DoNotOptimize(sum);
  }
  PerRecord(state);
}

BENCHMARK(BM_BareScan)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_AccountTable)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
}  // namespace parvel

BENCHMARK_MAIN();
