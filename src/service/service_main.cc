// parvel-service: the service core without a window. It runs the workers and
// the pipe, so other local programs (a shop's till software, black-box tests)
// can use the pipe without the client. SIGTERM and SIGINT end it cleanly: the
// pipe server closes, the socket file and the instance lock go away.
// Started by systemd (a user unit of Type=notify), it reports itself ready
// once the pipe listens, so units ordered after it find the socket.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "channels/settings_file.h"
#include "platform/folders.h"
#include "platform/service_manager.h"
#include "service/switches.h"
#include "service/tallyra_service.h"
#include "store/message_store.h"
#include "workers/thread.h"

namespace {

/// Waits for SIGTERM/SIGINT on a thread of its own (the signals are blocked
/// everywhere else), so the handling code may take locks.
void WaitForSignal(parvel::TallyraService* service, sigset_t signals) {
  int received = 0;
  sigwait(&signals, &received);
  parvel::NotifyServiceManager("STOPPING=1");
  service->Shutdown();
}

/// Tells the service manager that the pipe is served, once it is.
void ReportReady(parvel::TallyraService* service) {
  for (;;) {
    parvel::PipeServer* server = service->pipeServer.load();
    if (service->Ended()) return;
    if (server != nullptr && server->Listening()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  parvel::NotifyServiceManager("READY=1");
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any thread starts, so every worker inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const parvel::Switches switches = parvel::ParseSwitches(parvel::CommandLineFromArgs(argc, argv));
  // The service outlives main's return: its workers run until the process ends.
  auto* service = new parvel::TallyraService(switches.debugMode, switches.devMode, switches.noUpdate, 0,
                                             parvel::CommonDataFolder(), switches.uiFolder,
                                             parvel::UserDataFolder(), parvel::LoadBuildSettings());
  std::thread(WaitForSignal, service, signals).detach();
  if (parvel::ServiceManagerListens()) std::thread(ReportReady, service).detach();

  // The service thread is this one: run returns once the pipe server closed.
  parvel::ThreadMain(service);
  // Saved whatever the flag says: a new identity, cookies and records of the
  // last seconds all survive the end.
  service->SaveNow();
  std::fflush(stderr);
  // Workers are never joined; end the process without running destructors
  // under their feet.
  std::_Exit(service->Ended() ? 0 : 1);
}
