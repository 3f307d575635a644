// Test support: one parvel-service process with its own XDG folders, started
// and stopped from a test, and a pipe client to talk to it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channels/pipe_client.h"
#include "platform/clock.h"
#include "platform/files.h"

extern char** environ;

namespace parvel::testing {

/// One parvel-service process with its own folders.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::string root, std::string binary = PARVEL_SERVICE_BINARY)
      : root_(std::move(root)), binary_(std::move(binary)) {
    CreateFolders(root_ + "data");
    CreateFolders(root_ + "config");
    CreateFolders(root_ + "rt");
    chmod((root_ + "rt").c_str(), 0700);
  }

  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  /// Starts the program; false when it could not be spawned.
  bool Start(std::vector<std::string> switches) {
    std::vector<std::string> args = {binary_};
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + root_ + "data");
    env.push_back("XDG_CONFIG_HOME=" + root_ + "config");
    env.push_back("XDG_RUNTIME_DIR=" + root_ + "rt");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    return posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0;
  }

  /// Sends the signal and answers the exit status (-1 when it did not end in 10 s).
  int Stop(int signal) {
    kill(pid_, signal);
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      SleepMs(10);
    }
    return -1;
  }

  bool Running() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::string SocketFolder() const { return root_ + "rt/parvel/"; }
  std::string SocketPath() const { return SocketFolder() + "PARVEL_SERVER_ACTION"; }
  std::string DataFolder() const { return root_ + "data/parvel/"; }

  PipeOptions Options() const {
    PipeOptions options;
    options.path = SocketPath();
    return options;
  }

 private:
  std::string root_;
  std::string binary_;
  pid_t pid_ = -1;
};

/// A started pipe client; Abandon hands its destruction to itself.
struct ClientHandle {
  explicit ClientHandle(const PipeOptions& options) : ClientHandle(new Client(nullptr, nullptr, options)) {}
  explicit ClientHandle(Client* started) : client(started) {
    if (client->hasPipe()) StartThread(client);
  }
  ~ClientHandle() {
    if (client->hasPipe()) {
      client->Abandon();
    } else {
      delete client;
    }
  }
  Client* operator->() { return client; }
  Client* client;
};

}  // namespace parvel::testing
