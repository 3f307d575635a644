/*
 * Resolves the socket path: the options' own path, or a fixed name in the runtime folder.
 */
#include "channels/pipe_options.h"

#include "platform/folders.h"

namespace parvel {

std::string DefaultPipePath() { return RuntimeFolder() + "PARVEL_SERVER_ACTION"; }

std::string PipePathOf(const PipeOptions& options) {
  return options.path.empty() ? DefaultPipePath() : options.path;
}

}  // namespace parvel
