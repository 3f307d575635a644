// The page bridge in WebKit's web processes: this library is loaded by every
// web process and offers the script object (TallyraInt, also ParvelInt) in
// every script context, with the process's own pipe client behind it.
//
// Thread safety: everything here runs on the web process's main thread (the
// render thread) except HandlePush, which only posts tasks to it.
// Ownership: the application object and the page records live for the whole
// process; a page record is dropped when WebKit destroys its page.
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/main_loop_task.h"
#include "shell/service_link.h"

namespace parvel {
namespace {

/// A web page of this process as the runtime's browser; its main frame runs
/// scripts in the context kept from the last main-frame navigation.
class PageBrowser : public Browser, public Frame, public std::enable_shared_from_this<PageBrowser> {
 public:
  explicit PageBrowser(WebKitWebPage* page) : page_(page) {}
  ~PageBrowser() override {
    if (context_) g_object_unref(context_);
  }
  void SetMainContext(JSCContext* c) {
    if (context_) g_object_unref(context_);
    context_ = JSC_CONTEXT(g_object_ref(c));
  }
  void PageGone() { page_ = nullptr; }

  std::shared_ptr<Frame> GetMainFrame() override { return shared_from_this(); }
  void CloseBrowser(bool) override {}
  bool IsMain() const override { return true; }
  std::string GetURL() const override {
    const char* u = page_ ? webkit_web_page_get_uri(page_) : nullptr;
    return u ? u : "";
  }
  void ExecuteJavaScript(const std::string& code, const std::string& url, int line) override {
    if (!context_) return;
    JSCValue* r = jsc_context_evaluate_with_source_uri(context_, code.c_str(),
                                                       static_cast<gssize>(code.size()),
                                                       url.c_str(), static_cast<guint>(line));
    if (r) g_object_unref(r);
    jsc_context_clear_exception(context_);
  }
  void LoadURL(const std::string& url) override {
    // The web process has no load call of its own: the page navigates itself.
    // Scripts are UTF-8; bytes that are not are shown as replacement characters.
    gchar* utf8 = g_utf8_make_valid(url.c_str(), static_cast<gssize>(url.size()));
    ExecuteJavaScript(NavigationScript(utf8), GetURL(), 0);
    g_free(utf8);
  }
  void LoadHtml(const std::string&, const std::string&) override {}

 private:
  WebKitWebPage* page_;
  JSCContext* context_ = nullptr;
};

/// Tasks of the render thread go to the web process's main loop.
class RenderRuntime : public Runtime {
 public:
  void PostTask(RuntimeThread, std::function<void()> task) override { PostToMainLoop(std::move(task)); }
  void CreateBrowser(const std::string&, MyHandler*) override {}
  void QuitMessageLoop() override {}
};

std::map<WebKitWebPage*, std::shared_ptr<PageBrowser>>& Pages() {
  static auto* pages = new std::map<WebKitWebPage*, std::shared_ptr<PageBrowser>>();
  return *pages;
}

JSCValue* CallBridge(GPtrArray* args, gpointer index) {
  const char* name = kBridgeFunctions[GPOINTER_TO_INT(index)];
  std::vector<ScriptArg> in;
  for (guint i = 0; args && i < args->len && i < 2; ++i) {
    JSCValue* v = JSC_VALUE(g_ptr_array_index(args, i));
    ScriptArg a;
    if (jsc_value_is_string(v)) {
      gchar* s = jsc_value_to_string(v);
      a.isString = true;
      a.text = s ? s : "";
      g_free(s);
    }
    in.push_back(std::move(a));
  }
  JSCContext* ctx = jsc_context_get_current();
  std::optional<std::string> answer = g_app ? g_app->Execute(name, in) : std::nullopt;
  if (!answer) return jsc_value_new_undefined(ctx);
  gchar* utf8 = g_utf8_make_valid(answer->c_str(), static_cast<gssize>(answer->size()));
  JSCValue* r = jsc_value_new_string(ctx, utf8);
  g_free(utf8);
  return r;
}

void InstallScriptObject(JSCContext* ctx) {
  JSCValue* object = jsc_value_new_object(ctx, nullptr, nullptr);
  for (const char* global : kBridgeNames) jsc_context_set_value(ctx, global, object);
  for (int i = 0; i < 12; ++i) {
    JSCValue* fn = jsc_value_new_function_variadic(ctx, kBridgeFunctions[i], G_CALLBACK(CallBridge),
                                                   GINT_TO_POINTER(i), nullptr, JSC_TYPE_VALUE);
    jsc_value_object_set_property(object, kBridgeFunctions[i], fn);
    g_object_unref(fn);
  }
  g_object_unref(object);
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  auto& pages = Pages();
  auto it = pages.find(page);
  if (it == pages.end()) {
    it = pages.emplace(page, std::make_shared<PageBrowser>(page)).first;
    g_object_weak_ref(G_OBJECT(page), +[](gpointer, GObject* gone) {
      auto& pages = Pages();
      auto found = pages.find(reinterpret_cast<WebKitWebPage*>(gone));
      if (found == pages.end()) return;
      found->second->PageGone();
      if (g_app) g_app->OnContextReleased(*found->second);
      pages.erase(found);
    }, nullptr);
  }
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (webkit_frame_is_main_frame(frame)) it->second->SetMainContext(ctx);
  g_app->OnContextCreated(it->second);
  InstallScriptObject(ctx);
  g_object_unref(ctx);
}

}  // namespace
}  // namespace parvel

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, GVariant*) {
  using namespace parvel;
  auto* app = new MyApp();
  app->isSubprocess = true;
  app->runtime = new RenderRuntime();
  app->makeLink = MakePipeLink;
  g_app = app;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(OnWindowObjectCleared), nullptr);
}
