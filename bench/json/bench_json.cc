// Parse and write throughput of our JSON against nlohmann::json and RapidJSON
// on the same documents, in one run. Prints MB/s per case and, at the end, the
// ratio of our throughput to each peer's.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/json.h"

namespace {

// An object of account-table-like records keyed by account id, about 1 MB.
std::string AccountTable() {
  // The fixed seed makes the document the same on every run and for every parser. Records are
  // added until the text reaches 1,000,000 bytes, so the last record can overshoot it a little.
  std::mt19937 rng(1);
  std::string s = "{";
  for (int i = 0; s.size() < 1000000; ++i) {
    char rec[512];
    // The leading comma is left out only for the first record. The \/ escape in the name makes
    // each parser decode an escape.
    std::snprintf(rec, sizeof rec,
                  "%s\"A%07d.%08X\":{\"name\":\"Shop %d \\/ Caf\xC3\xA9\",\"kind\":\"%s\","
                  "\"balances\":\"%u.%02u|%u|0\",\"currency\":\"EUR\",\"merchant\":%s,"
                  "\"group\":%d,\"updated\":\"20261215.%06u\",\"limit\":%u.5}",
                  i ? "," : "", i, static_cast<unsigned>(rng()), i % 97, (i % 3) ? "wallet" : "merchant",
                  static_cast<unsigned>(rng() % 100000), static_cast<unsigned>(rng() % 100),
                  static_cast<unsigned>(rng() % 5000), (i % 3) ? "false" : "true", i % 17,
                  static_cast<unsigned>(rng() % 240000), static_cast<unsigned>(rng() % 10000));
    s += rec;
  }
  return s + "}";
}

// A message file: an array of 10,000 message records with signed texts.
std::string MessageFile() {
  // Each record carries 172 random base64 characters after a '~' inside an escaped JSON string, so
  // the parsers must unescape nested quotes.
  std::mt19937 rng(2);
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = "[";
  for (int i = 0; i < 10000; ++i) {
    std::string sig;
    for (int k = 0; k < 172; ++k) sig += b64[rng() % 64];
    char rec[1024];
    std::snprintf(rec, sizeof rec,
                  "%s{\"id\":\"0A1B2C3D.4E5F6071-20261215.%06d.%08d\",\"state\":%d,\"kind\":\"send\","
                  "\"text\":\"{\\\"to\\\":\\\"merchant-%d\\\",\\\"amount\\\":%d.25}~%s\",\"sent\":%d}",
                  i ? "," : "", i % 240000, i, i % 4, i % 50, i, sig.c_str(), i * 3);
    s += rec;
  }
  return s + "]";
}

// An array of numbers, about 100 KB.
std::string NumberArray() {
  // Odd entries are six-decimal floats in ±1e6 and even entries are integers below 100,000, so
  // both kinds of number are parsed.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::string s = "[";
  for (int i = 0; s.size() < 100000; ++i) {
    char n[64];
    if (i % 2)
      std::snprintf(n, sizeof n, "%s%.6f", i ? "," : "", d(rng));
    else
      std::snprintf(n, sizeof n, "%s%d", i ? "," : "", static_cast<int>(rng() % 100000));
    s += n;
  }
  return s + "]";
}

// The three documents are built once, on the first call, and before any timed loop. Indexes 0 to 2
// match kDocNames and the Arg values from Docs.
const std::string& Doc(int which) {
  static const std::string docs[] = {AccountTable(), MessageFile(), NumberArray()};
  return docs[which];
}
const char* kDocNames[] = {"accounts_1MB", "messages_10k", "numbers_100KB"};

// Gives bytes_per_second, the counter that RatioReporter collects.
void SetBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void ParseOurs(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The first character chooses the object or array parser, since the documents start with
    // either '{' or '['.
    if (doc[0] == '{') {
      parvel::JSONObject o(doc);
      benchmark::DoNotOptimize(o.Size());
    } else {
      parvel::JSONArray a(doc);
      benchmark::DoNotOptimize(a.Size());
    }
  }
  SetBytes(state, doc.size());
}

void ParseNlohmann(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j.size());
  }
  SetBytes(state, doc.size());
}

void ParseRapid(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    // c_str supplies the terminating NUL that this Parse overload reads up to.
    d.Parse(doc.c_str());
    benchmark::DoNotOptimize(d.IsObject());
  }
  SetBytes(state, doc.size());
}

void WriteOurs(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  parvel::JSONObject o;
  parvel::JSONArray a;
  // The document is parsed once, outside the loop, so only writing is timed. Throughput uses the
  // written length, not the input's.
  if (doc[0] == '{') o = parvel::JSONObject(doc); else a = parvel::JSONArray(doc);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc[0] == '{' ? o.ToString() : a.ToString();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, bytes);
}

void WriteNlohmann(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  auto j = nlohmann::json::parse(doc);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, bytes);
}

void WriteRapid(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  rapidjson::Document d;
  d.Parse(doc.c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  SetBytes(state, bytes);
}

// Registers each case three times, as for example ParseOurs/0, /1 and /2.
void Docs(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 3; ++i) b->Arg(i);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(ParseOurs)->Apply(Docs);
BENCHMARK(ParseNlohmann)->Apply(Docs);
BENCHMARK(ParseRapid)->Apply(Docs);
BENCHMARK(WriteOurs)->Apply(Docs);
BENCHMARK(WriteNlohmann)->Apply(Docs);
BENCHMARK(WriteRapid)->Apply(Docs);

// Collects bytes/s per run to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The console table is printed first, and then each run's rate is kept under its full name.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios() const {
    std::printf("\nThroughput ratio, ours / peer (above 1 means we are faster):\n");
    std::printf("%-8s %-14s %10s %10s %10s   %8s %8s\n", "op", "document", "ours MB/s", "nlohmann", "rapidjson",
                "vs nl", "vs rj");
    for (const char* op : {"Parse", "Write"})
      for (int i = 0; i < 3; ++i) {
        auto rate = [&](const char* who) {
          // The key is built to match the registered name: "Parse", "Ours", "/" and 1 give
          // "ParseOurs/1". A missing run reads as 0, and its ratio is printed as 0.
          auto it = rates_.find(std::string(op) + who + "/" + std::to_string(i));
          return it == rates_.end() ? 0.0 : it->second / 1e6;
        };
        double ours = rate("Ours"), nl = rate("Nlohmann"), rj = rate("Rapid");
        std::printf("%-8s %-14s %10.1f %10.1f %10.1f   %8.2f %8.2f\n", op, kDocNames[i], ours, nl, rj,
                    nl > 0 ? ours / nl : 0, rj > 0 ? ours / rj : 0);
      }
  }

 private:
  // Keyed by benchmark name; a later run with the same name overwrites the earlier one.
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The reporter is passed in so that it sees every run before PrintRatios, which comes before
  // Shutdown.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
