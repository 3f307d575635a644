// The texts the shell reads from outside: the command line, the status and
// synchronisation texts the service answers, push messages and table names.
// The first byte picks the reader; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "shell/app.h"
#include "shell/caption.h"
#include "shell/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace parvel;
  switch (data[0] % 4) {
    case 0: {
      CommandLine c = ParseCommandLine(text);
      if (c.update.size() > kMaxSwitchValue || c.uiFolder.size() > kMaxSwitchValue) std::abort();
      // A split and a rebuild keep every value switch readable.
      CommandLineFromArgs(SplitCommandLine(text));
      break;
    }
    case 1: {
      StatusParts p = SplitStatus(text);
      int percent = ProgressPercent(p.percent);
      if (percent < 1 || percent > 99) std::abort();
      FirstDownloadDone(text);
      CaptionTitle(text);
      break;
    }
    case 2: {
      SyncView v = SyncViewOf(text);
      if (v.icon < kCellCloudDots || v.icon > kCellCloudSync || v.label.size() > kMaxLabel) std::abort();
      break;
    }
    default: {
      auto script = MyApp::TableCallbackScript(text);
      if (script && script->size() >= kScriptLimit) std::abort();
      // The name stays inside its quotes: every quote in it is escaped.
      if (script) {
        const std::string head = "InternalTableUpdateCallback('";
        size_t at = script->find(head) + head.size();
        size_t end = script->rfind("'); }");
        for (size_t i = at; i < end; ++i)
          if ((*script)[i] == '\'' && (*script)[i - 1] != '\\') std::abort();
      }
      MyApp app;  // no runtime, no window: pushes must be dropped quietly
      app.startProgram = [](const std::string&, const std::string&) { return false; };
      app.HandlePush("~" + text);
      break;
    }
  }
  return 0;
}
