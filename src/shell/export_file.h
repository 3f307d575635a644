// The files pages export: the two kinds with their save-dialog filters and
// default extensions, and writing the decoded data so that a bad export never
// costs the user a file.
//
// Thread safety: pure functions and one file write; safe from any thread
// (two writes to the same path race as any two atomic replaces do).
#pragma once

#include <string>
#include <string_view>

namespace parvel {

/// What a page exports: "saveas" a spreadsheet, "share" a PDF.
enum class ExportKind { kSpreadsheet, kPdf };

/// The save dialog's filter pairs and default extension of one kind.
struct ExportSpec {
  const char* filterName;  ///< e.g. "XLSX Files (*.xlsx)"
  const char* pattern;     ///< e.g. "*.xlsx"
  const char* allName;     ///< "All Files (*.*)"
  const char* extension;   ///< without the dot, e.g. "xlsx"
};

const ExportSpec& SpecOf(ExportKind kind);

/// The chosen path with "." + extension added when its file name has no
/// extension of its own (as the save dialog's default extension does).
std::string WithDefaultExtension(const std::string& path, const char* extension);

enum class ExportResult {
  kSaved,        ///< the file now holds the decoded bytes
  kBadData,      ///< the data is not base64; nothing was written
  kWriteFailed,  ///< the file could not be replaced; what was there stays
};

/// Decodes `base64` and only then replaces the file atomically (mode 0644):
/// invalid data leaves an existing file as it was. Empty data writes an
/// empty file.
ExportResult WriteExport(const std::string& path, std::string_view base64);

}  // namespace parvel
