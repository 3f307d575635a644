// The save dialogs of exported files on GTK: GtkFileChooserNative in save
// mode, modal to the main window, with the kind's filters, its default
// extension, the overwrite question and an empty initial name. Exports are
// handled one at a time, in the order the pages asked for them.
//
// Thread safety: UI thread only (HandlePush posts the requests here).
// Ownership: owned by the start-up code for the program's life; it holds the
// open dialog and the queued exports.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <string>

#include "shell/export_file.h"

namespace parvel {

class MainWindow;

/// One export at a time: its dialog, then writing the file, then the next.
class SaveDialogs {
 public:
  /// `testAnswers`, when not empty, names a file whose text stands for the
  /// user's answer to each dialog (a path typed, any replacement confirmed;
  /// empty for Cancel) and no dialog is shown. Only tests set it.
  SaveDialogs(MainWindow* window, std::string testAnswers);
  ~SaveDialogs();
  SaveDialogs(const SaveDialogs&) = delete;
  SaveDialogs& operator=(const SaveDialogs&) = delete;

  /// Queues an export of base64 `data`; its dialog opens once the earlier
  /// ones are done.
  void Request(ExportKind kind, std::string data);

 private:
  struct Pending {
    ExportKind kind;
    std::string data;
  };
  void ShowNext();
  /// The user's answer for the front export: a path, or empty when cancelled.
  void Finish(std::string chosen);
  static void OnResponse(GtkNativeDialog* dialog, gint response, gpointer self);

  MainWindow* window_;
  std::string testAnswers_;
  std::deque<Pending> queue_;   // the front one is being handled while busy_
  bool busy_ = false;
  GtkFileChooserNative* dialog_ = nullptr;
};

}  // namespace parvel
