// The service link over the pipe: a channels Client and its reader thread.
#include "channels/pipe_client.h"
#include "shell/app.h"
#include "shell/service_link.h"
#include "workers/thread.h"

namespace parvel {

namespace {

class PipeLink : public ServiceLink {
 public:
  explicit PipeLink(MyApp* app)
      : client_(new Client(app, [](std::string text, void* context) {
          static_cast<MyApp*>(context)->HandlePush(std::move(text));
        })) {
    StartThread(client_);
  }
  // Let go only: the client ends with its reader and then frees itself.
  ~PipeLink() override { client_->Abandon(); }

  std::string Call(const std::string& name, const std::string& first,
                   const std::string& second) override {
    return client_->Call(name, first, second);
  }

 private:
  Client* client_;
};

}  // namespace

std::unique_ptr<ServiceLink> MakePipeLink(MyApp* app) { return std::make_unique<PipeLink>(app); }

}  // namespace parvel
