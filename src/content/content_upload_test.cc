// Uploads end to end against the stand-in service: a page's saves go out
// signed with the device's key and certificate, the service stores them in the
// user's content folder, and a second, fresh device downloads the same bytes at
// the versions the service answered.

#include <gtest/gtest.h>

#include <functional>

#include "content/content_file.h"
#include "content/content_folder.h"
#include "content/content_store.h"
#include "content/content_test_host.h"
#include "content/content_test_owner.h"
#include "identity/key_store.h"
#include "identity/test_keys.h"
#include "json/json.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace parvel {
namespace {

using testing::MakeTempFolder;
using testing::StandInService;

bool WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs = 30000) {
  const uint64_t end = TickMs() + timeoutMs;
  while (!done()) {
    if (TickMs() > end) return false;
    SleepMs(10);
  }
  return true;
}

/// A device of user "u1": its own key pair and a certificate the (stand-in)
/// service signed, with which it signs its uploads.
class DeviceOwner : public testing::FakeContentOwner {
 public:
  DeviceOwner(const StandInService& service, const KeyStore& serviceKeys)
      : FakeContentOwner(MakeTempFolder("parvel-upload-device")),
        keys_(nullptr, testing::ServicePublicBody(), "device-" + CommonFolder()) {
    const std::string publicBody = keys_.GenerateKeyPair().publicBody;
    JSONObject cert;
    cert.Set("userid", "u1");
    cert.Set("key", publicBody);
    cert.Set("devid", "0000ABCD.00001234");
    cert_ = serviceKeys.SignText("", cert.ToString());
    settings.apiHost = service.ApiHost();
    settings.contentHost = service.ContentHost();
  }
  std::string SignText(const std::string& text) override { return keys_.SignText(cert_, text); }

 private:
  KeyStore keys_;
  std::string cert_;
};

/// A device's content store running on its own threads.
class RunningStore {
 public:
  explicit RunningStore(DeviceOwner* owner) : store(owner) {
    CreateFolders(store.DatabaseFolder());
    StartThread(&store);
  }
  ~RunningStore() {
    store.stop = true;
    store.RefreshNow();
    WaitUntil([this] { return store.finished.load(); });
    store.WaitForThreads(30000);
  }
  ContentStore store;
};

ContentFile* Find(ContentFolder* folder, const std::string& name) {
  std::lock_guard<std::mutex> guard(folder->lock);
  return folder->FindFile(name);
}

TEST(ContentUpload, SavedOnOneDeviceDownloadedOnAnother) {
  const std::string repository = MakeTempFolder("parvel-upload-repo");
  StandInService service(repository);
  ASSERT_TRUE(service.ok());
  KeyStore serviceKeys(nullptr, testing::ServicePublicBody(), "service");
  testing::BecomeService(&serviceKeys);

  const std::string picture("\x89PNG\r\n\x1a\n\0\xff picture", 18);
  const std::string table = "date;amount\n2026-12-15;12.50\n";
  int32_t pictureVersion = 0, tableVersion = 0;
  {
    DeviceOwner owner(service, serviceKeys);
    RunningStore first(&owner);
    ContentFolder* folder = first.store.GetFolder("u1");
    folder->Save("logo.png", KeyStore::Base64Encode(picture), 0);
    folder->Save("sales.csv", table, 0);
    folder->Save("menu.dat", "{\"m\":1}", 1);
    ContentFile* logo = Find(folder, "logo.png");
    ContentFile* sales = Find(folder, "sales.csv");
    // Acknowledged and settled: not sent again.
    ASSERT_TRUE(WaitUntil([&] {
      return logo->state > 0 && sales->state > 0 && first.store.LevelOf(logo) == -1 &&
             first.store.LevelOf(sales) == -1;
    })) << logo->state << " " << sales->state;
    pictureVersion = logo->state;
    tableVersion = sales->state;
  }
  std::string stored;
  ASSERT_TRUE(ReadFile(repository + "u1/logo.png", &stored));
  EXPECT_EQ(stored, picture);
  EXPECT_FALSE(FileExists(repository + "u1/menu.dat")) << "data files stay on the device";

  DeviceOwner secondOwner(service, serviceKeys);
  RunningStore second(&secondOwner);
  ContentFolder* folder = second.store.GetFolder("u1");
  ASSERT_TRUE(WaitUntil([&] {
    ContentFile* logo = Find(folder, "logo.png");
    ContentFile* sales = Find(folder, "sales.csv");
    return logo != nullptr && sales != nullptr && logo->state == pictureVersion && sales->state == tableVersion;
  }));
  std::string bytes;
  ASSERT_TRUE(ReadFile(folder->directory + "logo.png", &bytes));
  EXPECT_EQ(bytes, picture);
  ASSERT_TRUE(ReadFile(folder->directory + "sales.csv", &bytes));
  EXPECT_EQ(bytes, table);
}

}  // namespace
}  // namespace parvel
