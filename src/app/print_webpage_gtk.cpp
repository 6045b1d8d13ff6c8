// The webpage printer's own program: `velmorant --print-webpage <url> <out> <timeout> [host]`.
// WebKitGTK loads the page in an off-screen window that keeps nothing (an ephemeral data
// manager), with no script bridge, pop-ups, downloads or permissions, every request through the
// guard proxy; after loading and a short pause it prints to "<out>.part" (A4, half-inch margins)
// and moves that to <out>, or straight into <out> when that is an empty file the caller made for
// it (its name is then the caller's partial name, which no finished file has). Writes "loaded", then "OK - <out> (<size> bytes)" or the sentence.
#include "app/print_webpage.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "frame/programs.h"
#include "intake/webpage.h"
#include "intake/weblink.h"
#include "net/addresses.h"
#include "net/guard_proxy.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAvailable = "Making a PDF of a webpage isn't available on this computer.";
constexpr const char* kNotTurned = "The webpage couldn't be turned into a PDF.";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// An X server of our own (when there is no display): its own display number, chosen by the
// server itself, no TCP, and a cookie only we know.
struct OwnDisplay {
  pid_t pid = -1;
  fs::path folder;
  ~OwnDisplay() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

void put16(std::string& out, size_t n) {
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

bool start_display(OwnDisplay& d) {
  auto xvfb = which({"Xvfb"});
  if (!xvfb) return false;
  try {
    d.folder = private_temp_folder("vm-print-");
  } catch (const std::exception&) {
    return false;
  }
  unsigned char cookie[16];
  int rnd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (rnd < 0 || ::read(rnd, cookie, sizeof cookie) != static_cast<ssize_t>(sizeof cookie)) {
    if (rnd >= 0) ::close(rnd);
    return false;
  }
  ::close(rnd);
  // One entry for any address and any display number (FamilyWild), read by the server
  // (-auth) and by our own connection (XAUTHORITY).
  std::string entry;
  put16(entry, 0xffff);
  put16(entry, 0);
  put16(entry, 0);
  std::string name = "MIT-MAGIC-COOKIE-1";
  put16(entry, name.size());
  entry += name;
  put16(entry, sizeof cookie);
  entry.append(reinterpret_cast<char*>(cookie), sizeof cookie);
  fs::path auth = d.folder / "Xauthority";
  int fd = ::open(auth.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool wrote = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  ::close(fd);
  if (!wrote) return false;

  int p[2];
  if (::pipe(p) != 0) return false;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  std::string fd_text = std::to_string(p[1]);
  std::vector<std::string> args = {xvfb->string(), "-displayfd", fd_text, "-nolisten", "tcp", "-auth",
                                   auth.string(), "-screen", "0", "1280x1600x24"};
  // In our own process group, so a time-out that ends us ends the server too, and it dies with
  // us should we be killed outright.
  try {
    d.pid = start_child(args, environment_with({}), -1, -1, -1, {p[1]}, false);
  } catch (const std::exception&) {
    d.pid = -1;
  }
  ::close(p[1]);
  if (d.pid < 0) {
    ::close(p[0]);
    return false;
  }
  std::string number;
  char buf[32];
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 10000) <= 0) break;
    ssize_t got = ::read(p[0], buf, sizeof buf);
    if (got <= 0) break;
    number.append(buf, static_cast<size_t>(got));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(p[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return false;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::setenv("XAUTHORITY", auth.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}

struct Job {
  std::string url, allowed;
  fs::path out, part;
  bool into_out = false;  // printing straight into the caller's file
  bool loaded = false, printing = false, done = false;
  int code = 1;
  std::string refused;  // why a navigation was stopped, when one was
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// What was printed goes; the caller's own file stays, emptied, for the caller to remove: its
// name must not be free for another print until the caller is done with it.
void drop_part(Job* job) {
  std::error_code ec;
  if (job->into_out) fs::resize_file(job->part, 0, ec);
  else fs::remove(job->part, ec);
}

void finish(Job* job, int code, const std::string& line) {
  if (job->done) return;
  job->done = true;
  job->code = code;
  say(line);
  gtk_main_quit();
}

std::string host_allowed_check(Job* job, const std::string& uri) {
  std::string lower_uri = uri.substr(0, 8);
  for (auto& c : lower_uri) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (uri == "about:blank") return "";
  if (lower_uri.rfind("http://", 0) != 0 && lower_uri.rfind("https://", 0) != 0)
    return "it isn't a web address";
  std::string host = intake::weblink::host_of(uri);
  std::string h = host;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!job->allowed.empty() && h == job->allowed) return "";
  if (intake::weblink::is_private(host)) return "it leads onto this computer's own network";
  return "";
}

bool is_page_type(std::string type) {
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "text/html" || type == "application/xhtml+xml" || type == "text/plain";
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Once loaded, the page printed is the one loaded: nothing may lead it elsewhere.
    std::string why = job->loaded ? "it tried to go on to another page" : host_allowed_check(job, uri ? uri : "");
    if (!why.empty()) {
      if (!job->loaded) job->refused = why;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // WebKit shows PDFs and pictures itself, so what it can show doesn't tell a page from a
    // file: the page itself must be a document of the web (its type as sent, or as WebKit made
    // it out from the first bytes when none was sent).
    if (webkit_response_policy_decision_is_main_frame_main_resource(r)) {
      const char* mime = webkit_uri_response_get_mime_type(webkit_response_policy_decision_get_response(r));
      if (!is_page_type(mime ? mime : "")) {
        job->refused = "it is a file, not a webpage";
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
      // A download: never saved.
      if (webkit_response_policy_decision_is_main_frame_main_resource(r)) job->refused = "it is a file, not a webpage";
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* job = static_cast<Job*>(data);
  std::string what = !job->refused.empty() ? job->refused : (error && error->message ? error->message : "");
  while (!what.empty() && (what.back() == '.' || what.back() == ' ')) what.pop_back();
  finish(job, 1, what.empty() ? "The webpage couldn't be loaded." : "The webpage couldn't be loaded: " + what + ".");
  return TRUE;
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (error) std::fprintf(stderr, "print failed: %s\n", error->message);
  drop_part(job);
  finish(job, 1, "The webpage couldn't be printed to a PDF.");
}

void on_print_finished(WebKitPrintOperation*, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->done) return;
  std::error_code ec;
  auto size = fs::file_size(job->part, ec);
  if (ec || size < 200 || size > intake::weblink::MAX_BYTES) {
    drop_part(job);
    return finish(job, 1, kNotTurned);
  }
  if (job->into_out) return finish(job, 0, "OK - " + job->out.string() + " (" + std::to_string(size) + " bytes)");
  // Onto the output: never over a file, except the empty one the caller reserved for it.
  if (::renameat2(AT_FDCWD, job->part.c_str(), AT_FDCWD, job->out.c_str(), RENAME_NOREPLACE) != 0) {
    struct stat st {};
    bool reserved = errno == EEXIST && ::lstat(job->out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    if (!reserved || ::rename(job->part.c_str(), job->out.c_str()) != 0) {
      drop_part(job);
      return finish(job, 1, kNotTurned);
    }
  }
  finish(job, 0, "OK - " + job->out.string() + " (" + std::to_string(size) + " bytes)");
}

void print_at(Job* job, double scale) {
  if (job->done) return;
  job->printing = true;
  int fd = job->into_out ? ::open(job->part.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)
                         : ::open(job->part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return finish(job, 1, kNotTurned);
  ::close(fd);
  WebKitPrintOperation* op = webkit_print_operation_new(job->view);
  GtkPrintSettings* settings = gtk_print_settings_new();
  // The file printer's name is translated: the English name fails in other languages.
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(job->part.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* page = gtk_page_setup_new();
  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size(page, a4);
  gtk_paper_size_free(a4);
  gtk_page_setup_set_top_margin(page, intake::MARGIN, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(page, intake::MARGIN, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(page, intake::MARGIN, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(page, intake::MARGIN, GTK_UNIT_POINTS);
  gtk_print_settings_set_paper_size(settings, gtk_page_setup_get_paper_size(page));
  gtk_print_settings_set_scale(settings, scale);
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, page);
  g_object_unref(settings);
  g_object_unref(page);
  g_signal_connect(op, "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(op, "finished", G_CALLBACK(on_print_finished), job);
  webkit_print_operation_print(op);
}

// The print scale, in percent, that fits content `width` CSS pixels wide (as laid out on the
// screen) across the paper. WebKit fits a page somewhat wider than the paper by itself, and
// cuts off what is wider still; the page as wide as the view (every ordinary page) keeps its
// size, a wider one is shrunk with a little to spare.
double fitting_scale(double width) {
  const double paper_px = (intake::A4_WIDTH - 2 * intake::MARGIN) * 96 / 72;
  const double fits = paper_px * 1.5;
  if (!(width > fits)) return 100;
  return std::max(5.0, std::floor(100 * fits / width));
}

void on_measured(GObject* view, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Job*>(data);
  double width = 0;
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    if (jsc_value_is_number(v)) width = jsc_value_to_double(v);
    g_object_unref(v);
  }
  if (error) g_error_free(error);
  print_at(job, fitting_scale(width));
}

// The page's width is measured first, in a script world of our own that the page's scripts can't
// reach, so that a wide page (a table of many columns) is shrunk to fit rather than cut off.
gboolean start_print(gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->done) return G_SOURCE_REMOVE;
  static const char kMeasure[] =
      "Math.max(document.documentElement ? document.documentElement.scrollWidth : 0,"
      " document.body ? document.body.scrollWidth : 0)";
  webkit_web_view_evaluate_javascript(job->view, kMeasure, -1, "velmorant-measure", nullptr, nullptr, on_measured, job);
  return G_SOURCE_REMOVE;
}



void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (event != WEBKIT_LOAD_FINISHED || job->loaded || job->done) return;
  job->loaded = true;
  say("loaded");
  g_timeout_add(static_cast<guint>(intake::SETTLE * 1000), start_print, job);
}

gboolean on_time_out(gpointer data) {
  auto* job = static_cast<Job*>(data);
  drop_part(job);
  finish(job, 1, job->loaded ? "The webpage took too long to print." : "The webpage took too long to load.");
  return G_SOURCE_REMOVE;
}

gboolean on_watch_size(gpointer data) {
  auto* job = static_cast<Job*>(data);
  std::error_code ec;
  if (job->printing && fs::file_size(job->part, ec) > intake::weblink::MAX_BYTES && !ec) {
    drop_part(job);
    finish(job, 1, kNotTurned);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// WebKit's page and network processes, and our X server, are in our process group: when we are
// told to stop, or the program that started us ends, the whole group goes at once.
void end_group(int) {
  if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
  ::_exit(1);
}

GtkWidget* no_popup(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
gboolean deny(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}
gboolean no_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }
void no_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }
gboolean no_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

}  // namespace

int print_webpage_main(const std::vector<std::string>& args) {
  // args: url, out, timeout, and the host the person agreed to open, if any.
  if (args.size() < 3) {
    say("usage: --print-webpage <url> <out> <timeout> [allowed host]");
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = end_group;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGHUP, &stop, nullptr);
  // Started with death-of-parent set to SIGKILL, which would leave our own children running.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  Job job;
  job.url = args[0];
  job.out = fs::absolute(args[1]);
  // A partial file of the caller's own, empty, is printed into where it stands: a second partial
  // file beside it would be left by a kill with a name nobody clears.
  struct stat given {};
  job.into_out = ::lstat(job.out.c_str(), &given) == 0 && S_ISREG(given.st_mode) && given.st_size == 0 &&
                 job.out.extension() == ".part";
  job.part = job.into_out ? job.out : fs::path(job.out.string() + ".part");
  if (args.size() > 3) {
    job.allowed = args[3];
    for (auto& c : job.allowed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  double timeout = intake::PRINT_TIMEOUT;
  try {
    timeout = std::stod(args[2]);
  } catch (const std::exception&) {
  }
  if (!(timeout > 0)) timeout = intake::PRINT_TIMEOUT;
  std::error_code ec;
  fs::create_directories(job.out.parent_path(), ec);

  // No file this program or its page processes write grows past the download limit.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit fsize{intake::weblink::MAX_BYTES + 1, intake::weblink::MAX_BYTES + 1};
  ::setrlimit(RLIMIT_FSIZE, &fsize);

  std::optional<OwnDisplay> own;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) {
    own.emplace();
    if (!start_display(*own)) {
      say(kNotAvailable);
      return 1;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    say(kNotAvailable);
    return 1;
  }

  std::unique_ptr<net::GuardProxy> guard;
  try {
    guard = std::make_unique<net::GuardProxy>(job.allowed);
  } catch (const std::exception& e) {
    say(std::string("The webpage couldn't be opened (") + e.what() + ").");
    return 1;
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(guard->address().c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(context, "download-started", G_CALLBACK(no_download), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);

  job.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(job.view, "decide-policy", G_CALLBACK(on_decide), &job);
  g_signal_connect(job.view, "load-changed", G_CALLBACK(on_load_changed), &job);
  g_signal_connect(job.view, "load-failed", G_CALLBACK(on_failed), &job);
  g_signal_connect(job.view, "create", G_CALLBACK(no_popup), nullptr);
  g_signal_connect(job.view, "permission-request", G_CALLBACK(deny), nullptr);
  g_signal_connect(job.view, "print", G_CALLBACK(no_print), nullptr);
  g_signal_connect(job.view, "run-file-chooser", G_CALLBACK(no_file_chooser), nullptr);

  job.window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(job.window), intake::VIEW_WIDTH, intake::VIEW_HEIGHT);
  gtk_widget_set_size_request(GTK_WIDGET(job.view), intake::VIEW_WIDTH, intake::VIEW_HEIGHT);
  gtk_container_add(GTK_CONTAINER(job.window), GTK_WIDGET(job.view));
  gtk_widget_show_all(job.window);

  g_timeout_add(static_cast<guint>(timeout * 1000), on_time_out, &job);
  g_timeout_add(200, on_watch_size, &job);
  std::string why = host_allowed_check(&job, job.url);
  if (!why.empty()) {
    say("The webpage couldn't be loaded: " + why + ".");
    return 1;
  }
  webkit_web_view_load_uri(job.view, job.url.c_str());
  gtk_main();

  if (job.code != 0) drop_part(&job);
  else if (!job.into_out) fs::remove(job.part, ec);
  std::fflush(stdout);
  // _Exit runs no destructors: the X server of our own is ended here, or it would outlive us.
  own.reset();
  // WebKit's own processes end with us (and the caller ends our process group).
  std::_Exit(job.code);
}

}  // namespace vm
