/*
 * Puts WebKitGTK behind the runtime interfaces of the browser process. WebKitRuntime owns the web
 * context and settings and packs the main web view into the main window's page box. Every view,
 * main or popup, is wrapped in a WebKitBrowser that is handed to MyHandler, and the view's signals
 * are forwarded to that handler. Initialise must come first, because NewView uses context_ and
 * settings_. Prewarm loads about:blank and keeps its events from the handler; a URL that
 * CreateBrowser gets during the warm-up is held in pendingUrl_ until the blank page has finished.
 * Popups asked for through "create" get toplevel windows of their own.
 */
#include "shell/webkit_runtime.h"

#include <libsoup/soup.h>

#include "platform/debug_output.h"
#include "shell/app.h"
#include "shell/handler.h"
#include "shell/main_loop_task.h"
#include "shell/main_window.h"

namespace parvel {

// Turns a load GError into the negative code that OnLoadError receives. A null or unmatched error
// gives -2, and a cancellation or a policy interruption gives -3. The WebKit network checks come
// before the GIO switch; for example, G_IO_ERROR_TIMED_OUT gives -7 and any G_RESOLVER_ERROR gives
// -105.
int LoadErrorCode(const GError* e) {
  if (!e) return -2;
  if (e->domain == WEBKIT_NETWORK_ERROR && e->code == WEBKIT_NETWORK_ERROR_CANCELLED) return -3;
  if (e->domain == WEBKIT_POLICY_ERROR &&
      e->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
    return -3;
  if (e->domain == WEBKIT_NETWORK_ERROR && e->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST) return -6;
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_NOT_FOUND: return -6;
      case G_IO_ERROR_TIMED_OUT: return -7;
      case G_IO_ERROR_CONNECTION_REFUSED: return -102;
      case G_IO_ERROR_HOST_NOT_FOUND: return -105;
      default: break;
    }
  }
  if (e->domain == G_RESOLVER_ERROR) return -105;
  if (e->domain == G_TLS_ERROR) return -200;
  return -2;
}

/// The view's page as the runtime's main frame (WebKit's UI side sees only the main frame).
class WebKitFrame : public Frame {
 public:
  // Holds its own reference on the view, which the destructor drops, so a frame handed out stays
  // valid while it is held.
  explicit WebKitFrame(WebKitWebView* v) : view_(WEBKIT_WEB_VIEW(g_object_ref(v))) {}
  ~WebKitFrame() override { g_object_unref(view_); }
  bool IsMain() const override { return true; }
  std::string GetURL() const override {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  // The line number is ignored and no callback is passed, so the script's result is discarded.
  void ExecuteJavaScript(const std::string& code, const std::string& url, int) override {
    webkit_web_view_evaluate_javascript(view_, code.c_str(), static_cast<gssize>(code.size()),
                                        nullptr, url.c_str(), nullptr, nullptr, nullptr);
  }
  void LoadURL(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  void LoadHtml(const std::string& html, const std::string& baseUrl) override {
    // baseUrl is passed as the content URI, with no separate base URI.
    webkit_web_view_load_alternate_html(view_, html.c_str(), baseUrl.c_str(), nullptr);
  }

 private:
  WebKitWebView* view_;
};

/// One browser: a web view, in the main window or in a popup window of its own.
class WebKitBrowser : public Browser, public std::enable_shared_from_this<WebKitBrowser> {
 public:
  // isPopup_ is fixed at construction, while popup_ is cleared on close; together they separate a
  // popup that has already closed from the main browser.
  WebKitBrowser(WebKitRuntime* rt, WebKitWebView* view, GtkWidget* popupWindow)
      : rt_(rt), view_(WEBKIT_WEB_VIEW(g_object_ref(view))), popup_(popupWindow),
        isPopup_(popupWindow != nullptr) {}
  // Removes the handlers connected with this browser as data, so no signal reaches the object
  // after it is freed.
  ~WebKitBrowser() override {
    g_signal_handlers_disconnect_by_data(view_, this);
    if (popup_) g_signal_handlers_disconnect_by_data(popup_, this);
    g_object_unref(view_);
  }
  std::shared_ptr<Frame> GetMainFrame() override { return std::make_shared<WebKitFrame>(view_); }
  void CloseBrowser(bool) override {
    // Keeps this browser alive while the handler's calls may drop their own references to it; this
    // works because both creators hold browsers in shared_ptr.
    auto self = shared_from_this();
    if (isPopup_) {
      if (!popup_) return;  // already closed
      GtkWidget* w = popup_;
      // popup_ is cleared before anything else, so a second close that re-enters during DoClose or
      // the destroy returns at the check above.
      popup_ = nullptr;
      if (rt_->handler_) rt_->handler_->DoClose(*this);
      // The window's handlers are cut before it is destroyed, so none of them can reach this
      // browser while it is being torn down.
      g_signal_handlers_disconnect_by_data(w, this);
      gtk_widget_destroy(w);
      if (rt_->handler_) rt_->handler_->OnBeforeClose(*this);
      return;
    }
    // The main browser's closing state is the handler's alone: a close refused
    // while popups were open (the page's own window.close()) is asked for
    // again by the next close message, which closes the popups first.
    if (rt_->handler_ && rt_->handler_->closing) return;
    // Refused while the handler is already closing, so repeated close messages do not call DoClose
    // twice.
    if (rt_->handler_) rt_->handler_->DoClose(*this);
    // The runtime sends the close message again: it closes what is left, and
    // once the handler is closing it destroys the window.
    if (rt_->window_) rt_->window_->PostClose();
  }

  // Not owned; every browser points back at the runtime that made it.
  WebKitRuntime* rt_;
  WebKitWebView* view_;
  GtkWidget* popup_;  // the popup's own window; null once closed
  const bool isPopup_;
};

WebKitRuntime::WebKitRuntime(MyApp* app, MainWindow* window) : app_(app), window_(window) {}

// Releases the references Initialise took; both are null when Initialise never ran.
WebKitRuntime::~WebKitRuntime() {
  if (settings_) g_object_unref(settings_);
  if (context_) g_object_unref(context_);
}

// The sandbox is turned off, web extensions are loaded from extensionFolder, and each extension
// receives the string "parvel" as its start-up data.
void WebKitRuntime::Initialise(const std::string& extensionFolder, bool allowAutomation) {
  context_ = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context_, FALSE);
  webkit_web_context_set_web_extensions_directory(context_, extensionFolder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                  g_variant_new_string("parvel"));
  settings_ = webkit_settings_new();
  // Only these four switches change anything; every other switch is ignored here.
  for (const std::string& sw : MyApp::CommandLineSwitches()) {
    if (sw == "no-proxy-server") {
      webkit_website_data_manager_set_network_proxy_settings(
          webkit_web_context_get_website_data_manager(context_), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
          nullptr);
    } else if (sw == "enable-media-stream") {
      webkit_settings_set_enable_media_stream(settings_, TRUE);
    } else if (sw == "file-access-from-file-urls") {
      webkit_settings_set_allow_file_access_from_file_urls(settings_, TRUE);
    } else if (sw == "universal-access-from-file-urls") {
      webkit_settings_set_allow_universal_access_from_file_urls(settings_, TRUE);
    }
  }
  automation_ = allowAutomation;
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }
}

// Idempotent: once a main view exists, from here, CreateBrowser or automation, nothing is done.
void WebKitRuntime::Prewarm() {
  if (mainView_) return;
  mainView_ = NewView(nullptr);
  gtk_box_pack_start(GTK_BOX(window_->pageBox()), GTK_WIDGET(mainView_), TRUE, TRUE, 0);
  // The warm-up page must not count as the page shown: its events are kept
  // from the browser client, and the start page is loaded only once it is done.
  warming_ = true;
  // While warming, returning TRUE stops the other load-failed handlers, WebKit's error page among
  // them.
  warmFailedId_ = g_signal_connect(mainView_, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
    return static_cast<WebKitRuntime*>(self)->warming_;  // no error page for it
  }), this);
  // After the client's own handler, which ignores it while warming_ is set.
  warmChangedId_ = g_signal_connect_after(mainView_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
    auto* rt = static_cast<WebKitRuntime*>(self);
    // WebKit ends a failed load with FINISHED as well, so the warm-up ends whether about:blank
    // loaded or failed.
    if (!rt->warming_ || e != WEBKIT_LOAD_FINISHED) return;  // FINISHED follows a failure too
    rt->warming_ = false;
    // Both warm-up handlers are disconnected, so this runs once, and later loads of the main view
    // reach only the client's handlers.
    g_signal_handler_disconnect(v, rt->warmFailedId_);
    g_signal_handler_disconnect(v, rt->warmChangedId_);
    if (!rt->pendingUrl_.empty()) {
      // The string is moved out and then cleared, which leaves pendingUrl_ empty and defined.
      std::string url = std::move(rt->pendingUrl_);
      rt->pendingUrl_.clear();
      webkit_web_view_load_uri(v, url.c_str());
    }
  }), this);
  webkit_web_view_load_uri(mainView_, "about:blank");
}

// If QuitMessageLoop came before the loop started, quitRequested_ keeps Run from entering a loop
// that nothing would end.
void WebKitRuntime::Run() {
  if (!quitRequested_) gtk_main();
}

void WebKitRuntime::QuitMessageLoop() {
  quitRequested_ = true;
  // gtk_main_quit is called only inside a running loop; otherwise the flag alone stops Run.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The thread argument is ignored: kUi and kRender tasks alike go to the GLib main loop.
void WebKitRuntime::PostTask(RuntimeThread, std::function<void()> task) { PostToMainLoop(std::move(task)); }

// A popup view is related to its opener and takes only the settings from here; an unrelated view
// gets context_ and the automation flag.
WebKitWebView* WebKitRuntime::NewView(WebKitWebView* related) {
  gpointer v = related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                      settings_, nullptr)
                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                      settings_, "is-controlled-by-automation", automation_, nullptr);
  return WEBKIT_WEB_VIEW(v);
}

// Each call replaces handler_ and wraps the single main view in a new browser. An empty url
// creates the browser without loading anything.
void WebKitRuntime::CreateBrowser(const std::string& url, MyHandler* client) {
  handler_ = client;
  WebKitWebView* view = mainView_ ? mainView_ : NewView(nullptr);
  if (!mainView_) {
    gtk_box_pack_start(GTK_BOX(window_->pageBox()), GTK_WIDGET(view), TRUE, TRUE, 0);
    mainView_ = view;
  }
  auto browser = std::make_shared<WebKitBrowser>(this, view, nullptr);
  Attach(browser);
  if (handler_) handler_->OnAfterCreated(browser);
  if (url.empty()) return;
  // While the warm-up runs, the url waits and is loaded from its FINISHED handler; a second call
  // in that time overwrites the first url.
  if (warming_ && view == mainView_) {
    pendingUrl_ = url;  // loaded when the warm-up page is done
  } else {
    webkit_web_view_load_uri(view, url.c_str());
  }
}

namespace {

// A linear search of the handler's browsers by view; the static_cast requires that every entry is
// a WebKitBrowser.
WebKitBrowser* FindBrowser(MyHandler* h, WebKitWebView* view) {
  if (!h) return nullptr;
  for (auto& b : h->browsers) {
    auto* wb = static_cast<WebKitBrowser*>(b.get());
    if (wb->view_ == view) return wb;
  }
  return nullptr;
}

}  // namespace

// The signals carry the raw browser pointer, not a shared_ptr; the browser's destructor
// disconnects them.
void WebKitRuntime::Attach(const std::shared_ptr<WebKitBrowser>& browser) {
  WebKitBrowser* b = browser.get();
  g_signal_connect(b->view_, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
    auto* b = static_cast<WebKitBrowser*>(p);
    const char* t = webkit_web_view_get_title(v);
    // A missing or empty title is skipped, so the last title shown stays.
    if (!t || !*t) return;  // WebKit clears the title on every navigation
    if (b->popup_) {
      gtk_window_set_title(GTK_WINDOW(b->popup_), t);
    } else if (b->rt_->handler_) {
      b->rt_->handler_->OnTitleChange(*b, t);
    }
  }), b);
  g_signal_connect(b->view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
    auto* b = static_cast<WebKitBrowser*>(p);
    if (e != WEBKIT_LOAD_FINISHED || !b->rt_->handler_) return;
    if (b->rt_->warming_ && b->view_ == b->rt_->mainView_) return;  // the warm-up page
    WebKitFrame frame(b->view_);
    if (!b->popup_) DebugOutput("Page loaded: " + frame.GetURL());
    // The status is always 200, because the load-changed signal carries no HTTP status.
    b->rt_->handler_->OnLoadEnd(*b, frame, 200);
  }), b);
  g_signal_connect(b->view_, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer p) -> gboolean {
    auto* b = static_cast<WebKitBrowser*>(p);
    // Returning TRUE stops WebKit's own error page, both for the warm-up and for the handler's
    // reported errors.
    if (b->rt_->warming_ && b->view_ == b->rt_->mainView_) return TRUE;
    if (b->rt_->handler_) {
      WebKitFrame frame(b->view_);
      b->rt_->handler_->OnLoadError(*b, frame, LoadErrorCode(err), err ? err->message : "",
                                    uri ? uri : "");
    }
    return TRUE;
  }), b);
  // The page's window.close() goes through the same CloseBrowser path as a close from the shell.
  g_signal_connect(b->view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) {
    static_cast<WebKitBrowser*>(p)->CloseBrowser(false);
  }), b);
  // The data here is the runtime, not the browser, because OnCreate needs the handler and NewView.
  g_signal_connect(b->view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(b->view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer) {
    DebugOutput("Web process ended; reloading the page");
    // The message is logged for every termination, but the page is reloaded only when the process
    // did not end through the API.
    if (r != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(v);
  }), b);
  if (b->popup_) {
    // Returning TRUE stops GTK from destroying the window itself; CloseBrowser destroys it after
    // telling the handler.
    g_signal_connect(b->popup_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
      static_cast<WebKitBrowser*>(p)->CloseBrowser(false);
      return TRUE;
    }), b);
  }
}

// Only views of browsers the handler knows may open popups; returning null refuses the request.
// The window starts at 800×600 and is shown only on ready-to-show.
GtkWidget* WebKitRuntime::OnCreate(WebKitWebView* view, WebKitNavigationAction*, gpointer self) {
  auto* rt = static_cast<WebKitRuntime*>(self);
  if (!FindBrowser(rt->handler_, view)) return nullptr;
  WebKitWebView* popupView = rt->NewView(view);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  gtk_window_set_title(GTK_WINDOW(win), "Parvel");
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(popupView));
  auto browser = std::make_shared<WebKitBrowser>(rt, popupView, win);
  rt->Attach(browser);
  g_signal_connect(popupView, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer w) {
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(v);
    GdkRectangle g{};
    webkit_window_properties_get_geometry(props, &g);
    // A size the page asked for, say 400×300, replaces the default; a zero width or height keeps
    // 800×600.
    if (g.width > 0 && g.height > 0) gtk_window_resize(GTK_WINDOW(w), g.width, g.height);
    gtk_widget_show_all(GTK_WIDGET(w));
  }), win);
  if (rt->handler_) rt->handler_->OnAfterCreated(browser);
  return GTK_WIDGET(popupView);
}

// Names the application for the automation session; the info is unreffed once the session holds
// it.
void WebKitRuntime::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Parvel");
  webkit_application_info_set_version(info, 1, 15, 0);
  webkit_automation_session_set_application_info(s, info);
  webkit_application_info_unref(info);
  g_signal_connect(s, "create-web-view", G_CALLBACK(OnAutomationView), self);
}

// Reuses or creates the main view and packs it into the window, so a later CreateBrowser wraps the
// same view the session drives.
WebKitWebView* WebKitRuntime::OnAutomationView(WebKitAutomationSession*, gpointer self) {
  // The session drives the main browser: the same view the page shows in.
  auto* rt = static_cast<WebKitRuntime*>(self);
  if (!rt->mainView_) {
    rt->mainView_ = rt->NewView(nullptr);
    gtk_box_pack_start(GTK_BOX(rt->window_->pageBox()), GTK_WIDGET(rt->mainView_), TRUE, TRUE, 0);
  }
  return rt->mainView_;
}

}  // namespace parvel
