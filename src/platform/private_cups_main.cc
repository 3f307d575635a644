// parvel-private-cups: the PrivateCups test fixture as a program, for tests
// written in other languages (the client's end-to-end tests in Node.js).
//
//   parvel-private-cups <jobs-folder>
//
// Starts a private scheduler with the capturing receipt printer, prints
// "CUPS_SERVER=<socket>" and "PORT=<port>" (one line each), then saves every
// job the printer receives as <jobs-folder>/job-<n>.bin (n from 1, written
// under a temporary name and renamed, so a file that exists is complete).
// Lines on standard input: "nodefault", "default", "unplug". It stops, and
// removes the scheduler, at the end of standard input or on SIGTERM/SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/private_cups.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <jobs-folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  parvel::PrivateCups cups;
  if (!cups.ok()) {
    std::fprintf(stderr, "parvel-private-cups: %s\n", cups.error().c_str());
    return 1;
  }
  std::printf("CUPS_SERVER=%s\nPORT=%d\n", cups.server().c_str(), cups.port());
  std::fflush(stdout);
  int count = 0;
  std::string line;
  bool inputOpen = true;
  while (!g_stop && inputOpen) {
    if (auto job = cups.NextJob(100)) {
      const std::string name = folder + "/job-" + std::to_string(++count) + ".bin";
      parvel::WriteFile(name + ".part", *job);
      parvel::RenameFile(name + ".part", name);
    }
    pollfd in{0, POLLIN, 0};
    while (poll(&in, 1, 0) > 0) {
      char c;
      if (read(0, &c, 1) != 1) {
        inputOpen = false;
        break;
      }
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      bool done = true;
      if (line == "nodefault") done = cups.SetDefault(false);
      if (line == "default") done = cups.SetDefault(true);
      if (line == "unplug") cups.UnplugPrinter();
      std::printf("%s %s\n", line.c_str(), done ? "done" : "failed");
      std::fflush(stdout);
      line.clear();
    }
  }
  return 0;
}
