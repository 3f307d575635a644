// Stands in for the current user's registry values (see registry.h).
#include "platform/registry.h"

#include "platform/files.h"
#include "platform/folders.h"

namespace parvel {

// Key App\Sub and value v give UserDataFolder() + "registry/App/Sub/v"; a key ending in a
// backslash, or an empty key, adds no second slash.
std::string RegistryValuePath(std::string_view key, std::string_view value) {
  std::string path = UserDataFolder() + "registry/";
  for (char c : key) path.push_back(c == '\\' ? '/' : c);
  if (path.back() != '/') path.push_back('/');
  path.append(value);
  return path;
}

bool ReadRegistryValue(std::string_view key, std::string_view value, size_t maxBytes, std::string* out) {
  out->clear();
  const std::string path = RegistryValuePath(key, value);
  const auto size = FileSize(path);
  // The size is checked before reading so an oversized file is not read, and the length again
  // afterwards, as the file can change in between.
  if (!size || *size > maxBytes) return false;
  if (!ReadFile(path, out)) return false;
  if (out->size() > maxBytes) {
    out->clear();
    return false;
  }
  return true;
}

bool WriteRegistryValue(std::string_view key, std::string_view value, std::string_view bytes) {
  const std::string path = RegistryValuePath(key, value);
  if (!CreateFolders(path.substr(0, path.rfind('/')))) return false;
  return ReplaceFile(path, bytes, 0600);
}

}  // namespace parvel
