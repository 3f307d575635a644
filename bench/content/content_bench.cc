// A content folder synchronised from empty by the content store, against curl
// fetching the same files with five transfers at a time, in one run, from the
// stand-in content host on loopback: 1,000 files of 10 kB and 100 of 1 MB.
//
// Two ways for the store: "background" is a folder's first check queuing every
// download at level 6, where the scheduling rule lets one unit run at a time
// while anything runs; "requested" is a page asking for every file (level 3),
// which runs five at a time like curl. curl one transfer at a time is the
// baseline of the background way.
//
// The store's time includes making the files durable (one sync of the disk
// before the folder's version list records them); curl leaves them in the
// page cache ("CurlThenSync" adds the same sync after curl).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "content/content_file.h"
#include "content/content_folder.h"
#include "content/content_store.h"
#include "content/content_test_host.h"
#include "content/content_test_owner.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

using parvel::testing::MakeTempFolder;

struct Set {
  std::string folder;  // content folder name, also its path on the host
  std::vector<std::string> names;
};

struct Fixture {
  std::string repository = MakeTempFolder("parvel-bench-repo");
  Set small{"benchsmall", {}};
  Set large{"benchlarge", {}};
  std::unique_ptr<parvel::testing::StandInService> service;

  Fixture() {
    Fill(&small, 1000, 10 * 1024);
    Fill(&large, 100, 1024 * 1024);
    service = std::make_unique<parvel::testing::StandInService>(repository);
  }
  ~Fixture() { std::filesystem::remove_all(repository); }

  void Fill(Set* set, int count, size_t size) {
    parvel::CreateFolders(repository + set->folder);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04d.png", i);
      set->names.push_back(name);
      std::string bytes(size, static_cast<char>('a' + i % 26));
      parvel::WriteFile(repository + set->folder + "/" + name, bytes);
    }
  }
};

Fixture* gFixture = nullptr;

bool AllCurrent(parvel::ContentFolder* folder, size_t count) {
  std::lock_guard<std::mutex> guard(folder->lock);
  if (folder->files.size() < count) return false;
  for (const auto& [name, file] : folder->files) {
    if (file->state < 0) return false;
  }
  return true;
}

void StoreSync(benchmark::State& state, const Set& set, bool requested) {
  for (auto _ : state) {
    parvel::testing::FakeContentOwner owner(MakeTempFolder("parvel-bench-db"));
    owner.settings.contentHost = gFixture->service->ContentHost();
    const auto begin = std::chrono::steady_clock::now();
    {
      parvel::ContentStore store(&owner);
      parvel::CreateFolders(store.DatabaseFolder());
      parvel::StartThread(&store);
      parvel::ContentFolder* folder = store.GetFolder(set.folder);
      if (requested) {
        for (const std::string& name : set.names) folder->NeedFile(name, false);
      }
      // Bounded: a run that does not finish in a minute fails the benchmark.
      const uint64_t end = parvel::TickMs() + 60000;
      while (!AllCurrent(folder, set.names.size())) {
        if (parvel::TickMs() > end) {
          state.SkipWithError("not synchronised within 60 s");
          break;
        }
        parvel::SleepMs(1);
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      store.stop = true;
      store.RefreshNow();
      while (!store.finished) parvel::SleepMs(1);
      store.WaitForThreads(60000);
    }
    std::filesystem::remove_all(owner.CommonFolder());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(set.names.size() * (&set == &gFixture->small ? 10240 : 1048576)));
}

void Curl(benchmark::State& state, const Set& set, int parallel, bool sync) {
  const std::string base = "http://" + gFixture->service->ContentHost() + "/" + set.folder + "/";
  for (auto _ : state) {
    const std::string out = MakeTempFolder("parvel-bench-curl");
    std::string config = "url = \"" + base + "version.txt?_=1\"\noutput = \"" + out + "version.txt\"\n";
    for (const std::string& name : set.names) {
      config += "url = \"" + base + name + "?_=1\"\noutput = \"" + out + name + "\"\n";
    }
    const std::string configPath = out + "curl.cfg";
    parvel::WriteFile(configPath, config);
    std::vector<std::string> args = {"curl", "--silent", "--fail", "--parallel", "--parallel-max", std::to_string(parallel),
                                     "--config", configPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    if (sync) parvel::SyncFileSystemOf(out);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (status != 0) state.SkipWithError("curl failed");
    std::filesystem::remove_all(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(set.names.size() * (&set == &gFixture->small ? 10240 : 1048576)));
}

void BM_Curl_1000x10kB(benchmark::State& state) { Curl(state, gFixture->small, 5, false); }
void BM_CurlThenSync_1000x10kB(benchmark::State& state) { Curl(state, gFixture->small, 5, true); }
void BM_CurlOneAtATime_1000x10kB(benchmark::State& state) { Curl(state, gFixture->small, 1, false); }
void BM_StoreRequested_1000x10kB(benchmark::State& state) { StoreSync(state, gFixture->small, true); }
void BM_StoreBackground_1000x10kB(benchmark::State& state) { StoreSync(state, gFixture->small, false); }
void BM_Curl_100x1MB(benchmark::State& state) { Curl(state, gFixture->large, 5, false); }
void BM_CurlThenSync_100x1MB(benchmark::State& state) { Curl(state, gFixture->large, 5, true); }
void BM_CurlOneAtATime_100x1MB(benchmark::State& state) { Curl(state, gFixture->large, 1, false); }
void BM_StoreRequested_100x1MB(benchmark::State& state) { StoreSync(state, gFixture->large, true); }
void BM_StoreBackground_100x1MB(benchmark::State& state) { StoreSync(state, gFixture->large, false); }

BENCHMARK(BM_Curl_1000x10kB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlThenSync_1000x10kB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreRequested_1000x10kB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlOneAtATime_1000x10kB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreBackground_1000x10kB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl_100x1MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlThenSync_100x1MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreRequested_100x1MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlOneAtATime_100x1MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreBackground_100x1MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  if (!fixture.service->ok()) return 1;
  gFixture = &fixture;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gFixture = nullptr;
  return 0;
}
