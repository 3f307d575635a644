#include "workers/thread.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "platform/clock.h"
#include "platform/debug_output.h"

namespace parvel {

Thread::Thread() : startMs(MsOfDay()) {}

Thread::~Thread() = default;

void Thread::onFinished() { delete this; }

int ThreadMain(Thread* worker) {
  try {
    worker->run();
  } catch (const std::exception& e) {
    const char* what = e.what();
    if (what == nullptr || *what == '\0') what = "unknown exception";
    // The line is cut to the 1024-byte buffer; the line break always survives.
    char line[1024];
    int n = std::snprintf(line, sizeof line, "Thread exception: %s\n", what);
    if (n >= static_cast<int>(sizeof line)) line[sizeof line - 2] = '\n';
    DebugOutput(line);
  }
  if (worker->keptByOwner_) {
    // The owner may delete the worker the moment it sees finished, so
    // finished must be the last thing this thread does with it.
    worker->onFinished();
    worker->finished = true;
  } else {
    worker->finished = true;
    worker->onFinished();
  }
  return 1;
}

void StartThread(Thread* worker) {
  worker->startMs = MsOfDay();
  worker->finished = false;
  worker->stop = false;
  std::thread(ThreadMain, worker).detach();
}

}  // namespace parvel
