// HttpFetch against the local Node.js HTTPS fixture: a small GET with the
// shared connection cache (the default) against the same GET that connects
// and shakes hands afresh every time, in one run, with 1 and 4 threads.
#include <benchmark/benchmark.h>

#include <memory>

#include "channels/http_fetch.h"
#include "channels/https_test_server.h"

namespace {

std::unique_ptr<parvel::HttpsTestServer> gServer;

parvel::HttpsTestServer* Server() { return gServer.get(); }

void Fetch(benchmark::State& state, bool reuse) {
  parvel::FetchSettings settings;
  settings.caBundle = parvel::HttpsTestServer::DevCaBundle();
  settings.reuseConnections = reuse;
  const std::string url = Server()->Url("/status/200");
  for (auto _ : state) {
    benchmark::DoNotOptimize(parvel::HttpFetch(nullptr, url, "", settings));
  }
}

void BM_FetchFreshConnection(benchmark::State& state) { Fetch(state, false); }
void BM_FetchSharedConnections(benchmark::State& state) { Fetch(state, true); }

BENCHMARK(BM_FetchFreshConnection)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_FetchSharedConnections)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  // The fixture starts before timing and is stopped before the process ends.
  gServer = std::make_unique<parvel::HttpsTestServer>();
  if (!gServer->ok()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gServer.reset();
  return 0;
}
