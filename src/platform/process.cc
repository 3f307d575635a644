// Stands in for CreateProcess and SetCurrentDirectory.
#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files.h"

// The calling process's environment, handed to posix_spawn so the started program inherits it.
extern char** environ;

namespace parvel {

// Walks the text once with a quoted flag, so blanks end an argument only outside quotes; for
// example x\\\"y (three backslashes, then a quote) yields x\"y, since n = 3 gives one backslash
// and the odd one escapes the quote, while two backslashes before a quote give one backslash and
// toggle grouping.
std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        // Inside quotes a doubled quote yields one literal quote and grouping goes on.
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(s[i++]);
      }
    }
    // Pushed even when empty, so "" gives an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

bool StartProgram(const std::string& program, const std::string& commandLine) {
  std::vector<std::string> args = SplitCommandLine(commandLine);
  // An empty or all-blank command line still gives the program its argv[0].
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = NativePath(program);
  // Checked first: posix_spawn may report a missing program only through the child's exit.
  if (::access(path.c_str(), X_OK) != 0) return false;
  pid_t pid = 0;
  // rc covers only the spawn itself; the child is neither waited for nor reaped here.
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  return rc == 0;
}

bool SetCurrentFolder(const std::string& folder) {
  return ::chdir(NativePath(folder).c_str()) == 0;
}

}  // namespace parvel

namespace parvel {

bool MakeExecutable(const std::string& path) {
  // Sets the mode to exactly 0755, replacing whatever bits were there.
  return ::chmod(NativePath(path).c_str(), 0755) == 0;
}

void ExitProcess(int code) {
  // _exit skips stdio's flushing, so buffered output would otherwise be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace parvel
