// The two message files: "TLY2" and the JSON text {"mess": [...]}, one object
// per record with its time and its five texts. Everything else of a record is
// rebuilt from those texts when the file is read.

#include <cmath>

#include "json/json.h"
#include "store/message_store.h"

namespace parvel {

std::string MessageStore::MessagesText() {
  JSONArray list;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    for (const auto& [id, r] : messages) {
      JSONObject entry;
      entry.Set("time", static_cast<double>(r.time));
      entry.Set("mess", r.mess);
      entry.Set("srccert", r.srccert);
      entry.Set("dstcert", r.dstcert);
      entry.Set("dstack", r.dstack);
      entry.Set("srccert2", r.srccert2);
      list.Add(entry);
    }
  }
  // Serialised outside the lock: the array holds its own copies of the texts.
  JSONObject file;
  file.Set("mess", list);
  return file.ToString();
}

void MessageStore::LoadMessagesText(const std::string& text) {
  const JSONObject file(text.substr(0, text.find('\0')));
  const JSONArray list = file.GetArray("mess");
  for (size_t i = 0; i < list.Size(); ++i) {
    const JSONObject entry = list.GetObject(i);
    const double t = entry.GetNumber("time");
    const int32_t time = (std::isfinite(t) && t >= INT32_MIN && t <= INT32_MAX) ? static_cast<int32_t>(t) : 0;
    ProcessMessage(0, "", entry.GetString("mess"), entry.GetString("srccert"), entry.GetString("dstcert"),
                   entry.GetString("dstack"), entry.GetString("srccert2"), time);
  }
}

}  // namespace parvel
