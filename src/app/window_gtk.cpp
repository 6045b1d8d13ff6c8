/*
 * Shows the program's web page in a GTK window through WebKitGTK and answers the page's requests
 * from inside the process. Addresses of the private scheme arrive in on_request: a GET is served
 * from the interface folder, and a POST under /api/ goes to the bridge on a worker thread. Widgets
 * belong to the GTK thread, so other threads enter through post, or through on_gtk when they need
 * a result. Work that was queued tests window_ or view_ first, because destroying the window sets
 * both to null. Signal handlers, threads and timers keep a bare pointer to the GtkPageWindow, so
 * it must outlive them.
 */
#include "app/window_gtk.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "frame/close_question.h"
#include "frame/log.h"
#include "frame/page_call.h"
#include "frame/picture_road.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScheme = "velmorant";
constexpr const char* kHost = "app";
constexpr const char* kOrigin = "velmorant://app";

// GLib repeats a callback for as long as it returns TRUE, so G_SOURCE_REMOVE is what makes posted
// work run once. The function object is freed by drop_posted, which GLib calls afterwards.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs `work` on the GTK thread: at once when called there, else at its next turn.
void post(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(work)), drop_posted);
}

// Runs `work` on the GTK thread and waits for its answer.
template <class T>
T on_gtk(std::function<T()> work) {
  // Waiting for the future on the GTK thread would block the very loop that has to fulfil it, so
  // work already on that thread runs directly.
  if (g_main_context_is_owner(g_main_context_default())) return work();
  // The promise is shared because std::function needs a copyable closure and a promise can only be
  // moved.
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  post([promise, work = std::move(work)] { promise->set_value(work()); });
  // The caller is blocked until the GTK loop has run the work, which is why callers may capture
  // their locals by reference. A caller on another thread must not hold a lock that the GTK thread
  // could want meanwhile.
  return answer.get();
}

// Strings that GLib allocates must go back through g_free, not delete; this deleter lets a
// unique_ptr do that on every return path.
template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

// The extension is lowered before the lookup, so "PHOTO.PNG" gives ".png" and then image/png. A
// file with an unlisted extension, or none, gets application/octet-stream. Since answers carry
// nosniff, the browser won't guess a better type, and a new kind of script or style file needs an
// entry here.
std::string mime_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},         {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},     {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},           {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},   {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},      {".png", "image/png"},
      {".jpg", "image/jpeg"},                        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                         {".webp", "image/webp"},
      {".ico", "image/x-icon"},                      {".pdf", "application/pdf"},
      {".woff", "font/woff"},                        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                          {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  std::string ext = file.extension().string();
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto found = types.find(ext);
  return found == types.end() ? "application/octet-stream" : found->second;
}

// Answers the request on the GTK thread; takes the reference on `request` the caller holds.
void answer(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
            const std::string& record = {}) {
  // The answer's bytes are handed over, not copied: a page picture is a few hundred kilobytes.
  auto* kept = new std::string(std::move(body));
  // The GBytes object now owns the string and deletes it once the last reference is dropped. The
  // stream holds its own reference, so the text stays alive while WebKit is still reading it,
  // after this function has returned.
  GBytes* bytes = g_bytes_new_with_free_func(kept->data(), kept->size(),
                                             +[](gpointer text) { delete static_cast<std::string*>(text); }, kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(kept->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The record travels in a header beside the body; answers without one leave the header out
  // altogether.
  if (!record.empty()) soup_message_headers_append(headers, kAnswerHeader, record.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These calls give up only this function's references. The last one ends the reference the
  // caller took on the request, so the caller must not use the request afterwards.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

// Takes a reference of its own for answer to consume. It must therefore be called before the
// caller has taken one, or that reference would never be released.
void not_found(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  answer(request, 404, "text/plain; charset=utf-8", "Not found");
}

// A missing header and an empty one both come back as an empty string; the null test matters
// because a std::string can't be built from a null pointer.
std::string header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

// Reads the whole body; empty when there is none. Runs on a worker thread.
std::string read_body(GInputStream* stream) {
  std::string body;
  if (!stream) return body;
  char piece[65536];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, piece, sizeof piece, nullptr, &error);
    if (n < 0) {
      // The message is copied first, because clearing the error frees it.
      std::string what = error ? error->message : "read failed";
      g_clear_error(&error);
      throw std::runtime_error(what);
    }
    if (n == 0) break;
    body.append(piece, static_cast<size_t>(n));
  }
  return body;
}

// GTK's patterns match letter case exactly; the file types mean either case.
std::string any_case(const std::string& pattern) {
  std::string out;
  for (unsigned char c : pattern) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileType>& types) {
  for (const auto& type : types) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, type.label.c_str());
    for (const auto& p : type.patterns) {
      // "*.*" stands for all files, but as a GTK pattern it would demand a dot and hide a name
      // like "README", so it is widened to "*".
      if (p == "*.*" || p == "*")
        gtk_file_filter_add_pattern(filter, "*");
      else
        gtk_file_filter_add_pattern(filter, any_case(p).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// Each name is copied and then freed here, and g_slist_free releases just the list's nodes. The
// chooser must still exist, so callers read the names before destroying the dialog.
std::vector<std::string> chosen(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) {
    paths.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return paths;
}

}  // namespace

GtkPageWindow::GtkPageWindow(Bridge& bridge, const WindowSetup& setup) : bridge_(bridge), setup_(setup) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", setup_.data_folder.c_str(), "base-cache-directory", setup_.cache_folder.c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The handler receives this as its data, and WebKit calls it for each request of the scheme made
  // in this context.
  webkit_web_context_register_uri_scheme(context, kScheme, on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Turns off text selection except in places meant for typing. The sheet is at user level, so the
  // page's own ordinary style rules win over it where they say otherwise.
  WebKitUserStyleSheet* no_selection = webkit_user_style_sheet_new(
      "*{-webkit-user-select:none;user-select:none}"
      "input,textarea,[contenteditable],[contenteditable] *{-webkit-user-select:text;user-select:text}",
      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, no_selection);
  webkit_user_style_sheet_unref(no_selection);

  // The context and the content manager can be given to a web view only at construction, hence
  // g_object_new with properties. The view keeps its own references, so the local ones are dropped
  // straight after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, setup_.debug);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_web_view_set_background_color(view_, &setup_.background);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), setup_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 1320, 860);
  GdkGeometry least{};
  least.min_width = 900;
  least.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &least, GDK_HINT_MIN_SIZE);
  // The window gets the same background as the web view, so no other colour shows around or behind
  // the page before it has painted.
  GText colour(gdk_rgba_to_string(&setup_.background));
  const std::string css = std::string("window{background-color:") + colour.get() + ";}";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  // Runs however the window comes to be destroyed. Nulling both pointers tells work still in the
  // queue that there is nothing left to act on, and gtk_main_quit ends the main loop.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkPageWindow*>(self)->window_ = nullptr;
                     static_cast<GtkPageWindow*>(self)->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // g_signal_connect returns 0 when it can't connect. Without drops the window is still usable, so
  // this is logged and not treated as fatal.
  if (!g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this) ||
      !g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this))
    log::info("drag-and-drop unavailable");
}

void GtkPageWindow::show() {
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window_);
  // Gives the page the keyboard from the start, without a click into it first.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// ---- the page road ----

void GtkPageWindow::on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // The path is kept percent-encoded here so that it is decoded exactly once, by the next step.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  const bool ours = uri && g_uri_get_host(uri) && std::string(g_uri_get_host(uri)) == kHost;
  // "/a%20b.js" becomes "/a b.js". An encoded slash (%2F) makes the unescape return null, as does
  // a malformed escape; path then stays empty and the request gets a 404, the same as for a
  // foreign host.
  GText path(ours ? g_uri_unescape_string(g_uri_get_path(uri), "/") : nullptr);
  if (uri) g_uri_unref(uri);
  if (!path) return not_found(request);

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string verb = method ? method : "GET";
  const std::string where = path.get();
  if (verb == "GET") return self->serve_file(request, where);
  if (verb != "POST" || where.rfind("/api/", 0) != 0) return not_found(request);
  // Only the last path segment names the operation: "/api/tab_call" gives "tab_call". A bare
  // "/api/" gives an empty name, which serve_call refuses.
  self->serve_call(request, where.substr(where.rfind('/') + 1));
}

void GtkPageWindow::serve_file(WebKitURISchemeRequest* request, const std::string& path) {
  // The leading slash has to go, because joining an absolute path to root would replace root
  // instead of extending it. For "/" nothing is left, and index.html is served.
  fs::path relative = fs::path(path).relative_path();
  if (relative.empty()) relative = "index.html";
  for (const auto& part : relative)
    if (part == "..") return not_found(request);
  std::error_code ec;
  const fs::path root = fs::canonical(setup_.ui, ec);
  if (ec) return not_found(request);
  // Symbolic links are resolved before the comparison with root, so a link that leads out of the
  // folder is judged by its target. The weak form also accepts a path that doesn't exist;
  // is_regular_file turns that away below.
  const fs::path file = fs::weakly_canonical(root / relative, ec);
  if (ec) return not_found(request);
  // Compares whole path components, not characters: with root "/opt/ui", the file
  // "/opt/ui-old/a.js" differs at the second name and is refused.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end() || !fs::is_regular_file(file, ec)) return not_found(request);
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // Catches a file that couldn't be opened. An empty file leaves the input stream good and is
  // answered with 200 and an empty body.
  if (!in) return not_found(request);
  g_object_ref(request);
  answer(request, 200, mime_for(file), bytes.str());
}

void GtkPageWindow::serve_call(WebKitURISchemeRequest* request, const std::string& name) {
  // Only our own page may call: a page from anywhere else sends its own Origin, and cannot send
  // a JSON content type across origins without asking first.
  const std::string origin = header(request, "Origin");
  const std::string type = header(request, "Content-Type");
  // The operation must be one the bridge knows, and names starting with an underscore are refused
  // even then. An absent Origin is accepted, and the content type is matched as a prefix so that
  // "application/json; charset=utf-8" passes. Each refusal looks like the same 404.
  if (name.empty() || name[0] == '_' || !bridge_.is_operation(name) || (!origin.empty() && origin != kOrigin) ||
      type.rfind("application/json", 0) != 0)
    return not_found(request);

  // This reference keeps the request alive across the worker thread and is used up by answer. From
  // here on each path must answer exactly once and release the body, if there is one.
  g_object_ref(request);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);  // transfer full, may be null
  const bool picture = name == "tab_call" && wants_picture(header(request, "Accept"));
  // Runs on a thread of its own, so a slow operation doesn't freeze the window, and one that opens
  // a dialog through on_gtk finds the GTK thread free to show it.
  auto call = [this, request, body, name, picture] {
    int status = 200;
    std::string text, type = "application/json; charset=utf-8", record;
    try {
      const std::string bytes = read_body(body);
      if (auto args = call_arguments(bytes)) {
        if (picture) {
          PictureReply reply = picture_call(bridge_, *args);
          text = std::move(reply.body);
          record = std::move(reply.record);
          // A picture reply without a record keeps the JSON type set above; only one with a record
          // takes the type named in the reply.
          if (!record.empty()) type = std::move(reply.type);
        } else {
          text = answer_text(bridge_.post(name, *args));
        }
      } else {
        // A body that doesn't yield arguments is the page's error and gets 400. Exceptions get 500
        // with a fixed text, and their details go to the log alone.
        status = 400;
        text = error_result(kNotUnderstood).dump();
      }
    } catch (const std::exception& e) {
      log::error("page call " + name + " failed\n" + e.what());
      status = 500;
      text = R"({"error":"Something went wrong."})";
    }
    if (body) g_object_unref(body);
    // WebKit's request may be finished only on the GTK thread. The lambda is mutable so that the
    // text can be moved on into answer instead of copied.
    post([request, status, text = std::move(text), type = std::move(type), record = std::move(record)]() mutable {
      answer(request, status, type, std::move(text), record);
    });
  };
  try {
    std::thread(std::move(call)).detach();
  } catch (const std::exception& e) {
    log::error(std::string("couldn't start a page call\n") + e.what());
    // The closure holds plain pointers and releases nothing when it is destroyed unrun, so if no
    // thread could start, both references are given up here.
    if (body) g_object_unref(body);
    answer(request, 503, "application/json; charset=utf-8", R"({"error":"Something went wrong."})");
  }
}

gboolean GtkPageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // Returning FALSE leaves other decisions, such as those about responses, to WebKit's default.
  // For the two kinds handled below, the decision is settled with use or ignore and TRUE is
  // returned.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = address ? address : "";
  const bool ours = uri.rfind(std::string(kOrigin) + "/", 0) == 0;
  // Applies to navigation inside the view only. A request for a new window falls through even for
  // the page's own addresses and is ignored at the end.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (ours || uri == "about:blank" || uri.rfind("blob:" + std::string(kOrigin) + "/", 0) == 0)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing else is shown inside the window: web links the person follows open in the browser.
  if ((uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0 || uri.rfind("mailto:", 0) == 0) &&
      webkit_navigation_action_is_user_gesture(action) && self->window_) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(self->window_), uri.c_str(), GDK_CURRENT_TIME, &error)) {
      log::info(std::string("couldn't open a link\n") + (error ? error->message : ""));
      g_clear_error(&error);
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- closing ----

gboolean GtkPageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // TRUE keeps the window open and FALSE lets GTK destroy it. The first request to close starts
  // the hand-over, which leads on to the question; further requests do nothing while either is
  // under way.
  if (self->may_close_) return FALSE;
  if (self->asking_ || self->handing_over_) return TRUE;
  // The form box being typed in is handed over first, so that the question knows of its change;
  // a page that doesn't answer soon doesn't keep the window open.
  self->handing_over_ = true;
  static constexpr char kHandOver[] = "return window.handOver ? window.handOver() : null;";
  webkit_web_view_call_async_javascript_function(
      self->view_, kHandOver, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        // The outcome isn't looked at: a script that failed gives no value and sets the error, and
        // closing goes on just the same.
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        g_clear_error(&error);
        static_cast<GtkPageWindow*>(data)->finish_hand_over();
      },
      self);
  // Bounds the wait to about five seconds. The timer isn't cancelled when the page answers
  // earlier, so finish_hand_over has to cope with being called when nothing is pending.
  g_timeout_add_seconds(5, +[](gpointer data) -> gboolean {
    static_cast<GtkPageWindow*>(data)->finish_hand_over();
    return G_SOURCE_REMOVE;
  }, self);
  return TRUE;
}

// Called both by the script's callback and by the timer, on the GTK thread. A call that finds no
// hand-over under way does nothing, so one close request doesn't put the question twice.
void GtkPageWindow::finish_hand_over() {
  if (!handing_over_) return;
  handing_over_ = false;
  ask_to_close();
}

void GtkPageWindow::ask_to_close() {
  asking_ = true;
  // Storing the changes takes the lock over documents, which the GTK thread never waits for.
  std::thread([this] {
    // Stays true if confirm_close throws, so an error while asking is logged and the window closes
    // rather than becoming impossible to close.
    bool may = true;
    try {
      may = confirm_close(bridge_);
    } catch (const std::exception& e) {
      log::error(std::string("closing\n") + e.what());
    }
    post([this, may] {
      // Cleared back on the GTK thread, where on_delete reads it, so that after a refusal the next
      // request to close starts afresh.
      asking_ = false;
      if (!may || !window_) return;
      may_close_ = true;
      gtk_widget_destroy(window_);
    });
  }).detach();
}

// ---- drops ----

gboolean GtkPageWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                     gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  // A drag that offers no URI list, such as selected text, is left to the web view.
  if (!g_list_find(gdk_drag_context_list_targets(context), GDK_ATOM_TO_POINTER(uris))) return FALSE;
  // Files dropped anywhere on the window go to the program, not to the page's own handling.
  g_signal_stop_emission_by_name(widget, "drag-drop");
  // Set before the data is asked for, since on_drag_data recognises the answer by this context.
  self->dropping_ = context;
  gtk_drag_get_data(widget, context, uris, time);
  return TRUE;
}

void GtkPageWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                 guint, guint time, gpointer user) {
  auto* self = static_cast<GtkPageWindow*>(user);
  if (context != self->dropping_) return;  // data for the page while dragging over it
  self->dropping_ = nullptr;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Addresses that aren't local files, such as a dragged web link, convert to null and are
      // skipped; the others become plain paths.
      if (GText file{g_filename_from_uri(*u, nullptr, nullptr)}; file && *file.get()) paths.emplace_back(file.get());
    }
    g_strfreev(uris);
  }
  // Reports success only if at least one path was found. The FALSE tells the source not to delete
  // its files, as it would for a move.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  // The JSON array doubles as a JavaScript literal, so quotes and backslashes in file names arrive
  // escaped. File names needn't be valid UTF-8; bad bytes are replaced, where the default handler
  // would throw.
  self->evaluate("if (window.onFilesDropped) window.onFilesDropped(" +
                 json(paths).dump(-1, ' ', false, json::error_handler_t::replace) + ")");
}

// ---- the Window members ----

std::vector<std::string> GtkPageWindow::open_dialog(const std::vector<FileType>& types, bool multiple) {
  return on_gtk<std::vector<std::string>>([&]() -> std::vector<std::string> {
    // Once the window is gone the result is the same as for Cancel, an empty list. The test is
    // made on the GTK thread, where window_ changes.
    if (!window_) return {};
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    add_filters(GTK_FILE_CHOOSER(dialog), types);
    std::vector<std::string> paths;
    // gtk_dialog_run spins a nested main loop, so page requests and posted work go on being
    // handled while the dialog is open.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) paths = chosen(GTK_FILE_CHOOSER(dialog));
    gtk_widget_destroy(dialog);
    return paths;
  });
}

std::optional<std::string> GtkPageWindow::folder_dialog() {
  return on_gtk<std::optional<std::string>>([&]() -> std::optional<std::string> {
    if (!window_) return std::nullopt;
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Choose a folder", GTK_WINDOW(window_),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
    std::optional<std::string> path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      auto paths = chosen(GTK_FILE_CHOOSER(dialog));
      // The path stays unset when the dialog is cancelled, and also when the chosen place has no
      // local file name.
      if (!paths.empty()) path = paths.front();
    }
    gtk_widget_destroy(dialog);
    return path;
  });
}

std::optional<std::string> GtkPageWindow::save_dialog(const std::string& folder, const std::string& name,
                                                      const std::vector<FileType>& types) {
  return on_gtk<std::optional<std::string>>([&]() -> std::optional<std::string> {
    if (!window_) return std::nullopt;
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Save as", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK itself asks before an existing file is chosen, so a returned path may name a file the
    // person has agreed to replace.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, types);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    // Only suggests a name; the file needn't exist. An empty folder or name leaves GTK's own
    // default in place.
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    std::optional<std::string> path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      auto paths = chosen(chooser);
      if (!paths.empty()) path = paths.front();
    }
    gtk_widget_destroy(dialog);
    return path;
  });
}

bool GtkPageWindow::confirm(const std::string& title, const std::string& text) {
  return on_gtk<bool>([&] {
    if (!window_) return false;
    // The text is passed through "%s" because the argument is a printf format; a message with
    // "50%" in it would otherwise be misread.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_YES_NO, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Any response but Yes counts as no, including closing the dialog with Escape.
    const bool yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
    gtk_widget_destroy(dialog);
    return yes;
  });
}

namespace {

// The file lists a file manager pastes: a URI list, and GNOME's "copy" form of it.
struct CopiedFiles {
  std::vector<std::string> uris;
};

void give_files(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  const auto* files = static_cast<const CopiedFiles*>(owner);
  std::string text = info == 1 ? "copy" : "";
  for (const auto& uri : files->uris) text += info == 1 ? "\n" + uri : uri + "\r\n";
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

void drop_files(GtkClipboard*, gpointer owner) { delete static_cast<CopiedFiles*>(owner); }

}  // namespace

bool GtkPageWindow::copy_files(const std::vector<std::string>& paths) {
  auto* files = new CopiedFiles;
  for (const auto& p : paths) {
    // Fails for a path that isn't absolute. One such path fails the whole copy, before the
    // clipboard has been touched.
    GText uri(g_filename_to_uri(p.c_str(), nullptr, nullptr));
    if (!uri) {
      delete files;
      return false;
    }
    files->uris.emplace_back(uri.get());
  }
  return on_gtk<bool>([files] {
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0},
                                             {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 1}};
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // On success the clipboard owns the list and frees it through drop_files when its contents are
    // replaced. On failure GTK ignores both callbacks, so the list is deleted here.
    if (!board || !gtk_clipboard_set_with_data(board, targets, 2, give_files, drop_files, files)) {
      delete files;
      return false;
    }
    return true;
  });
}

void GtkPageWindow::evaluate(const std::string& script) {
  // The script is copied into the closure because the caller may be gone before it runs. view_ is
  // tested only then, and the script's result is not reported back.
  post([this, script] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkPageWindow::restore() {
  post([this] {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  });
}

void GtkPageWindow::to_front() {
  post([this] {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    // Holds the window above the others for 600 ms, then lets them cover it again. The window may
    // be destroyed in between, so the timer tests window_ once more.
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    g_timeout_add(600, +[](gpointer self) -> gboolean {
      auto* w = static_cast<GtkPageWindow*>(self);
      if (w->window_) gtk_window_set_keep_above(GTK_WINDOW(w->window_), FALSE);
      return G_SOURCE_REMOVE;
    }, this);
  });
}

bool GtkPageWindow::copy_picture(const std::string& png) {
  return on_gtk<bool>([&] {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return false;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    // The pixbuf belongs to the loader, so it isn't released here and has to reach the clipboard
    // before the loader is dropped. After that the pointer is only compared with null.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
      // The clipboard keeps its own reference and offers the picture as PNG and the other types.
      gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
      // Asks for the picture to be kept by the desktop's clipboard manager, if there is one, so
      // that it can outlast the program.
      gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    }
    // A failed write skips the close in the condition above, and a loader must be closed before
    // its last reference goes. If it was the close that failed, this second call does nothing.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return pixbuf != nullptr;
  });
}

void GtkPageWindow::set_fullscreen(bool on) {
  post([this, on] {
    if (!window_) return;
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(window_));
    else
      gtk_window_unfullscreen(GTK_WINDOW(window_));
  });
}

// Closes without the hand-over or the question, so whatever must be kept has to be stored before
// this is called. Destroying the window also ends the main loop, through the destroy handler.
void GtkPageWindow::close_now() {
  post([this] {
    if (!window_) return;
    may_close_ = true;
    gtk_widget_destroy(window_);
  });
}

}  // namespace vm
