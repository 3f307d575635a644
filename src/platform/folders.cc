// Stands in for SHGetFolderPath (CSIDL_COMMON_APPDATA, CSIDL_APPDATA) and GetModuleFileName.
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace parvel {
namespace {

std::string HomeFolder() {
  // Tries a non-empty HOME first, then the home folder from the password entry, then "/tmp".
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// XDG: a variable that is unset, empty or relative is ignored.
std::string XdgFolder(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Only an absolute value is used: XDG_CONFIG_HOME="/x/conf/" gives "/x/conf/parvel/", while
  // "relative" falls back to HOME plus "/.config".
  std::string base = (v && v[0] == '/') ? std::string(v) : HomeFolder() + fallback;
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base + "parvel/";
}

}  // namespace

std::string CommonDataFolder() { return XdgFolder("XDG_DATA_HOME", "/.local/share"); }

std::string UserDataFolder() { return XdgFolder("XDG_CONFIG_HOME", "/.config"); }

std::string SystemConfigFolder() { return "/etc/parvel/"; }

std::string RuntimeFolder() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v && v[0] == '/') {
    std::string base(v);
    if (base.back() != '/') base.push_back('/');
    return base + "parvel/";
  }
  // The uid keeps each user's fallback folder apart.
  return "/tmp/parvel-" + std::to_string(::getuid()) + "/";
}

std::string OwnProgramPath() {
  char buf[4096];
  // readlink adds no NUL, so the length it answers builds the string; a path longer than the
  // buffer comes back cut.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace parvel
