// Stands in for CreateProcess (application name plus one command-line text) and
// SetCurrentDirectory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parvel {

/// Splits a command line the way Windows does for a program's arguments:
/// blanks separate, double quotes group and are removed, a backslash before a
/// quote escapes it (2n backslashes + quote = n backslashes and a grouping quote).
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

/// Starts `program` with the arguments split from `commandLine` (its first word is
/// the new process's argv[0]), inheriting the environment and open descriptors.
/// Answers whether the process was started; it is not waited for. Thread-safe.
bool StartProgram(const std::string& program, const std::string& commandLine);

/// Makes `folder` the process's current directory.
bool SetCurrentFolder(const std::string& folder);

}  // namespace parvel

namespace parvel {

/// Adds the execute permission (a downloaded program file has none).
bool MakeExecutable(const std::string& path);

/// Ends the process at once with `code`, like ExitProcess: no destructors,
/// no waiting for other threads.
[[noreturn]] void ExitProcess(int code);

}  // namespace parvel
