#include "shell/save_dialog.h"

#include "platform/debug_output.h"
#include "platform/files.h"
#include "shell/main_window.h"

namespace parvel {

namespace {

constexpr const char* kCaption = "Parvel";

// A notice that does not hold the loop: pages, pushes and later exports go on.
void ShowNotice(MainWindow* window, const std::string& text) {
  GtkWindow* parent = window && window->widget() ? GTK_WINDOW(window->widget()) : nullptr;
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), kCaption);
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

// The question the dialog asks itself for a typed name, for a name that got
// its default extension only afterwards.
bool ConfirmReplace(MainWindow* window, const std::string& path) {
  GtkWindow* parent = window && window->widget() ? GTK_WINDOW(window->widget()) : nullptr;
  const std::string name = path.substr(path.rfind('/') + 1);
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                          GTK_BUTTONS_YES_NO,
                                          "%s already exists.\nDo you want to replace it?",
                                          name.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Confirm Save As");
  const bool yes = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_YES;
  gtk_widget_destroy(box);
  return yes;
}

}  // namespace

SaveDialogs::SaveDialogs(MainWindow* window, std::string testAnswers)
    : window_(window), testAnswers_(std::move(testAnswers)) {}

SaveDialogs::~SaveDialogs() {
  if (dialog_) g_object_unref(dialog_);
}

void SaveDialogs::Request(ExportKind kind, std::string data) {
  queue_.push_back({kind, std::move(data)});
  if (!busy_) ShowNext();
}

void SaveDialogs::ShowNext() {
  if (queue_.empty()) return;
  busy_ = true;
  if (!testAnswers_.empty()) {
    // The test's answer comes as the user's would: later, from the loop. The
    // file holds the path typed and confirmed; empty or missing is Cancel.
    g_idle_add(+[](gpointer self) -> gboolean {
      auto* me = static_cast<SaveDialogs*>(self);
      std::string answer;
      ReadFile(me->testAnswers_, &answer);
      while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
      me->Finish(answer);
      return G_SOURCE_REMOVE;
    }, this);
    return;
  }
  const ExportSpec& exportKind = SpecOf(queue_.front().kind);
  GtkWindow* parent = window_ && window_->widget() ? GTK_WINDOW(window_->widget()) : nullptr;
  dialog_ = gtk_file_chooser_native_new("Save As", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save",
                                        "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog_), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* own = gtk_file_filter_new();
  gtk_file_filter_set_name(own, exportKind.filterName);
  gtk_file_filter_add_pattern(own, exportKind.pattern);
  gtk_file_chooser_add_filter(chooser, own);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, exportKind.allName);
  gtk_file_filter_add_pattern(all, "*");  // "*.*" on the designed system: every file
  gtk_file_chooser_add_filter(chooser, all);
  gtk_file_chooser_set_filter(chooser, own);
  // The working folder is the runtime's; the user's documents are the place to start.
  const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  gtk_file_chooser_set_current_folder(chooser, docs ? docs : g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, "");
  g_signal_connect(dialog_, "response", G_CALLBACK(OnResponse), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_));
}

void SaveDialogs::OnResponse(GtkNativeDialog* dialog, gint response, gpointer self) {
  auto* me = static_cast<SaveDialogs*>(self);
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  me->dialog_ = nullptr;
  g_object_unref(dialog);
  me->Finish(std::move(chosen));
}

void SaveDialogs::Finish(std::string chosen) {
  Pending job = std::move(queue_.front());
  queue_.pop_front();
  if (!chosen.empty()) {
    const std::string path = WithDefaultExtension(chosen, SpecOf(job.kind).extension);
    // The dialog asked about the name as typed; a name that only now got its
    // extension is asked about here.
    const bool confirmed = path == chosen || !FileExists(path) || !testAnswers_.empty() ||
                           ConfirmReplace(window_, path);
    if (confirmed) {
      switch (WriteExport(path, job.data)) {
        case ExportResult::kSaved:
          DebugOutput("Export saved: " + path);
          break;
        case ExportResult::kBadData:
          DebugOutput("Export not saved (the data is damaged): " + path);
          ShowNotice(window_, "The export could not be saved: its data is damaged.\n"
                              "Nothing was written to " + path + ".");
          break;
        case ExportResult::kWriteFailed:
          DebugOutput("Export not saved (the file cannot be written): " + path);
          ShowNotice(window_, "The export could not be saved: " + path + " cannot be written.");
          break;
      }
    }
  }
  busy_ = false;
  ShowNext();
}

}  // namespace parvel
