#include "shell/export_file.h"

#include <optional>

#include "identity/key_store.h"
#include "platform/files.h"

namespace parvel {

const ExportSpec& SpecOf(ExportKind kind) {
  static const ExportSpec sheet{"XLSX Files (*.xlsx)", "*.xlsx", "All Files (*.*)", "xlsx"};
  static const ExportSpec pdf{"PDF Files (*.pdf)", "*.pdf", "All Files (*.*)", "pdf"};
  return kind == ExportKind::kSpreadsheet ? sheet : pdf;
}

std::string WithDefaultExtension(const std::string& path, const char* extension) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  // A leading dot makes a hidden name, not an extension; a trailing one is none either.
  const size_t dot = name.rfind('.');
  if (name.empty() || (dot != std::string::npos && dot > 0 && dot + 1 < name.size())) return path;
  std::string out = path;
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out + "." + extension;
}

ExportResult WriteExport(const std::string& path, std::string_view base64) {
  const std::optional<std::string> bytes = KeyStore::Base64Decode(base64);
  if (!bytes) return ExportResult::kBadData;
  // The user's own document: readable as any file they save.
  return ReplaceFile(path, *bytes, 0644) ? ExportResult::kSaved : ExportResult::kWriteFailed;
}

}  // namespace parvel
