#include "content/content_file.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "channels/http_fetch.h"
#include "content/content_folder.h"
#include "content/content_owner.h"
#include "content/content_store.h"
#include "json/json.h"
#include "platform/files.h"

namespace parvel {

ContentFile::ContentFile(ContentFolder* owner, int32_t initialState, int32_t initialVersion,
                         const std::string& fileName, const std::string& text)
    : folder(owner), state(initialState), version(initialVersion), name(fileName), memoryText(text) {
  parent = owner;
  ContentStore* store = folder->Store();
  if (state == -2) {
    store->Queue(this, 4);
  } else if (state == -1 || state == -4) {
    store->Queue(this, 6);
  } else if (version >= 1 && version != state && state >= 0) {
    store->Queue(this, 6);
  }
}

std::string ContentFile::GetContent() {
  if (folder->IsRoot()) return memoryText;
  try {
    return folder->ReadLocal(name);
  } catch (const std::exception&) {
    return std::string();
  }
}

void ContentFile::Store(const std::string& text, int32_t newVersion) {
  if (folder->IsRoot()) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(folder->lock);
      if (text != memoryText) {
        memoryText = text;
        changed = true;
      }
    }
    if (changed) folder->Service()->NotifyTableUpdate(name);
    if (name == "advertise") folder->Service()->Wake();
    return;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    if (!IsDataFile(name) && !IsTextFile(name)) {
      if (state != -2) {
        state = -2;
        changed = true;
      }
      folder->WriteLocal(name, text);
      // A changed page file goes to the service even when the file was known.
      folder->Store()->Queue(this, 4);
    } else {
      if (newVersion > 0) {
        if (newVersion == version + 1) {
          version = newVersion;
          state = newVersion;
          changed = true;
        } else if (state != -1) {
          state = -1;
          changed = true;
        }
      }
      folder->WriteLocal(name, text);
    }
  }
  if (changed) folder->SaveLocalVersions(false);
}

bool ContentFile::SetServerVersion(int32_t v) {
  if (v == version) return false;
  version = v;
  if (v > 0 && (state == 0 || state == -4)) state = IsTextFile(name) ? -5 : -1;
  if ((state >= 0 || state == -1) && v > 0 && v > state) {
    folder->Store()->Queue(this, startedUrgent ? 2 : 6);
  }
  return true;
}

void ContentFile::run() {
  if (folder->IsRoot()) return;
  ContentOwner* service = folder->Service();
  int32_t startState, startVersion;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    startState = state;
    startVersion = version;
  }
  try {
    if (startState == -2) {
      std::string data;
      {
        std::lock_guard<std::mutex> guard(folder->lock);
        try {
          data = folder->ReadLocal(name);
        } catch (const std::exception&) {
          data.clear();
        }
      }
      JSONObject inner;
      inner.Set("user", service->StoreUserId());
      inner.Set("name", name);
      inner.Set("ver", static_cast<int>(startVersion));
      inner.Set("data", data);
      const std::string save = service->SignText(inner.ToString());
      if (save.empty()) return;
      JSONObject outer;
      outer.Set("save", save);
      const AnswerBuffer answer = HttpFetch(service->GetFetchObserver(), service->ApiAddress(),
                                            outer.ToString(), FetchSettings::FromBuild(service->Settings()));
      const std::string text = answer.Text();
      JSONObject reply(text.c_str());
      if (reply.GetString("savefile") != name) return;
      const std::string versionText = reply.GetString("version");
      char* end = nullptr;
      errno = 0;
      const long v = std::strtol(versionText.c_str(), &end, 10);
      if (end == versionText.c_str() || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return;
      if (v < 0) return;
      // Acknowledged: the file is current, so it is not sent again and again.
      {
        std::lock_guard<std::mutex> guard(folder->lock);
        if (state == -2) state = static_cast<int32_t>(v);
      }
      folder->SaveLocalVersions(false);
      return;
    }
    const std::string bytes = folder->Download(folder->name + "/" + name);
    {
      std::lock_guard<std::mutex> guard(folder->lock);
      if (!WriteFile(folder->directory + name, bytes)) {
        throw std::runtime_error("Unable to open file for writing");
      }
      state = version > 0 ? version : 0;
    }
    folder->SaveLocalVersions(false);
    if (wanted) service->NotifyTableUpdate(folder->name + "/" + name);
  } catch (const std::exception&) {
    // The state stays; onFinished requeues by it.
  }
}

void ContentFile::onFinished() {
  int32_t level = -1;
  if (!folder->IsRoot()) {
    std::lock_guard<std::mutex> guard(folder->lock);
    if (state == -1 || state == -4) {
      level = 6;
    } else if (state == -2) {
      level = 4;
    } else if (state == -3) {
      level = 3;
    }
  }
  folder->Store()->Requeue(this, level);
}

bool ContentFile::canStart() {
  // Called under queueLock: only fields guarded by it, and the state, which a
  // -3 file never leaves while it waits.
  if (state == -3) return true;
  return folder->level == -1 || folder->level > level;
}

}  // namespace parvel
