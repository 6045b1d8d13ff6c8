// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/phone_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/page_call.h"
#include "intake/scan_tray.h"
#include "intake/tools.h"
#include "net/guarded_server.h"

namespace vm::intake {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

std::atomic<double> g_idle_stop{IDLE_STOP};

const char* const kExpired = "This link has expired. Scan the code on the PC again.";
const char* const kNotFound = "Not found.";
const char* const kNoLength = "The phone didn't say how big the photo is.";
const char* const kTooBig = "That photo is too big (over 25 MB).";
const char* const kOnlyPhotos = "Only photos can be sent.";
const char* const kUnreadable = "That file isn't a photo the PC can read.";

const std::vector<std::pair<std::string, std::string>> IMAGE_TYPES = {
    {"image/jpeg", ".jpg"}, {"image/png", ".png"},   {"image/heic", ".heic"}, {"image/heif", ".heif"},
    {"image/webp", ".webp"}, {"image/gif", ".gif"}, {"image/bmp", ".bmp"},   {"image/tiff", ".tif"}};

// The address a UDP socket "connected" to `target` would send from; nothing is sent.
std::optional<std::string> source_towards(const char* target) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1);
  ::inet_pton(AF_INET, target, &to.sin_addr);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
        ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text))
      out = text;
  }
  ::close(fd);
  return out;
}

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool loopback(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && starts(host, "127.");
}

std::string new_token() {
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the phone link");
  std::string b = base64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

void answer(httplib::Response& res, int status, const std::string& error) {
  res.status = status;
  res.set_content(json{{"error", error}}.dump(), "application/json");
}

// A declared length: the number, or nothing when missing, not a number or negative.
std::optional<unsigned long long> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string v = trim(req.get_header_value("Content-Length"));
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(v);
}

std::string media_type(const httplib::Request& req) {
  std::string t = req.get_header_value("Content-Type");
  t = trim(t.substr(0, t.find(';')));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

const std::string* extension_for(const std::string& type) {
  for (const auto& [t, ext] : IMAGE_TYPES)
    if (t == type) return &ext;
  return nullptr;
}

// The route under the server's own address, or nothing when the address is not its own.
std::optional<std::string> route_of(const std::string& path, const std::string& token) {
  size_t b = path.find_first_not_of('/');
  if (b == std::string::npos) return std::nullopt;
  size_t e = path.find_last_not_of('/');
  std::string p = path.substr(b, e - b + 1);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t slash = p.find('/', at);
    parts.push_back(p.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (parts.size() < 2 || parts[0] != "s") return std::nullopt;
  if (parts[1].size() != token.size() || CRYPTO_memcmp(parts[1].data(), token.data(), token.size()) != 0)
    return std::nullopt;
  std::string route;
  for (size_t i = 2; i < parts.size(); ++i) route += (i > 2 ? "/" : "") + parts[i];
  return route;
}

// Reads the body into `keep` while it keeps to the phone's pace: false when reading failed, the
// body ran over `cap`, it took longer than BODY_SECONDS, or after the first BODY_GRACE seconds it
// came slower than LOWEST_RATE on average. A connection trickling its body would otherwise hold
// a place for as long as it likes. (The pace is checked as bytes arrive; a body that stops
// altogether is cut by the read timeout.)
bool take_body(const httplib::ContentReader& reader, size_t cap,
               const std::function<bool(const char*, size_t)>& keep = nullptr) {
  const auto start = Clock::now();
  size_t seen = 0;
  bool ok = reader([&](const char* data, size_t n) {
    seen += n;
    if (seen > cap) return false;
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (t > BODY_SECONDS) return false;
    if (t > BODY_GRACE && static_cast<double>(seen) < (t - BODY_GRACE) * LOWEST_RATE) return false;
    return !keep || keep(data, n);
  });
  return ok && seen <= cap;
}

// The photo's first check, from its header alone; the tray's own rule (Tray::add) then reads it
// once, shrunk, as it does the scanner's pages.
bool readable_photo(const fs::path& file) {
  try {
    measure_picture(file);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void set_idle_stop(double seconds) { g_idle_stop = seconds; }

std::optional<std::string> lan_ip() {
  for (const char* target : {"192.168.1.1", "10.255.255.255", "8.8.8.8"}) {
    auto me = source_towards(target);
    if (me && !starts(*me, "127.") && !starts(*me, "169.254.") && *me != "0.0.0.0") return me;
  }
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
      std::optional<std::string> out;
      for (addrinfo* a = found; a && !out; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && !starts(text, "127.") &&
            std::string(text) != "0.0.0.0")
          out = text;
      }
      ::freeaddrinfo(found);
      if (out) return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> phone_host() {
  // Only a loopback address may be given from outside: the server never listens everywhere.
  if (const char* given = std::getenv("VORLANE_PHONE_HOST"); given && loopback(given)) return std::string(given);
  return lan_ip();
}

std::string phone_page() {
  const std::string name = html_escape(brand().name);
  std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Send photos to )" + name + R"(</title>
<style>
:root { --bg: #f6f7f9; --fg: #1b1d21; --card: #ffffff; --line: #d5d9e0; --accent: #1f5fbf; --ok: #1d7a3a; --warn: #b3261e; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #15171b; --fg: #eceef2; --card: #22252b; --line: #3a3f48; --accent: #7fb0ff; --ok: #6fd08f; --warn: #ff8a80; }
}
* { box-sizing: border-box; }
body { margin: 0; padding: 20px 16px 32px; font: 17px/1.45 system-ui, sans-serif; background: var(--bg); color: var(--fg); }
h1 { font-size: 1.45rem; margin: 0 0 8px; }
p { margin: 0 0 14px; }
.pick { display: block; width: 100%; padding: 18px 12px; margin: 0 0 12px; border-radius: 14px; border: 2px solid var(--accent);
  font: inherit; font-weight: 600; text-align: center; cursor: pointer; }
.pick.main { background: var(--accent); color: var(--bg); font-size: 1.2rem; }
.pick.more { background: transparent; color: var(--accent); }
input[type=file] { position: absolute; width: 1px; height: 1px; opacity: 0; }
.status { background: var(--card); border: 1px solid var(--line); border-radius: 12px; padding: 12px 14px; margin: 8px 0 14px; }
.status strong { display: block; font-size: 1.1rem; }
.status.ok strong { color: var(--ok); }
.status.warn strong, .status.warn span { color: var(--warn); }
.sent { display: flex; flex-wrap: wrap; gap: 8px; margin: 0 0 18px; padding: 0; list-style: none; }
.sent li { width: 72px; text-align: center; font-size: 0.8rem; }
.sent img { width: 72px; height: 72px; object-fit: cover; border-radius: 8px; border: 1px solid var(--line); display: block; }
.foot { font-size: 0.95rem; }
</style>
</head>
<body>
<main>
<h1>Send photos to )" + name + R"(</h1>
<p>Lay the page flat in good light, fill the screen with it, and take a photo. Each photo appears on the PC straight away.</p>
<label class="pick main" for="camera">Take a photo</label>
<input type="file" id="camera" accept="image/*" capture="environment">
<label class="pick more" for="gallery">Choose photos already taken</label>
<input type="file" id="gallery" accept="image/*" multiple>
<div class="status" id="status" role="status" aria-live="polite"><strong id="state">Ready</strong><span id="detail">Nothing sent yet.</span></div>
<ul class="sent" id="sent"></ul>
<p class="foot">When you've sent every page, go back to the PC and press <b>Make PDF</b>.</p>
</main>
<script>
(function () {
  var upload = location.pathname.replace(/\/$/, "") + "/upload";
  var sent = 0;
  var box = document.getElementById("status");
  function show(state, detail, kind) {
    document.getElementById("state").textContent = state;
    document.getElementById("detail").textContent = detail;
    box.className = "status" + (kind ? " " + kind : "");
  }
  function preview(file) {
    var li = document.createElement("li");
    var img = document.createElement("img");
    img.alt = "Page " + sent;
    img.src = URL.createObjectURL(file);
    var label = document.createElement("span");
    label.textContent = "Page " + sent;
    li.appendChild(img);
    li.appendChild(label);
    document.getElementById("sent").appendChild(li);
  }
  async function sendOne(file) {
    var name = file.name || "photo.jpg";
    if (!file.type || file.type.indexOf("image/") !== 0) {
      show("Not a photo", name + " isn't a picture, so it wasn't sent.", "warn");
      return;
    }
    show("Sending\u2026", "Keep this page open until it says Sent.", "");
    var answer;
    try {
      answer = await fetch(upload, { method: "POST", body: file,
        headers: { "Content-Type": file.type || "image/jpeg", "X-File-Name": encodeURIComponent(name) } });
    } catch (e) {
      show("Not sent", "This phone lost touch with the PC. Check you're on the same Wi-Fi and the scan window is still open.", "warn");
      return;
    }
    var data = null;
    try { data = await answer.json(); } catch (e) { data = null; }
    if (!answer.ok) {
      show("Not sent", (data && data.error) || "The PC didn't accept that photo.", "warn");
      return;
    }
    sent += 1;
    show("Sent", sent + (sent > 1 ? " photos" : " photo") + " on the PC so far. Take the next page, or go back to the PC.", "ok");
    preview(file);
  }
  async function chosen(event) {
    var input = event.target;
    var files = Array.prototype.slice.call(input.files || []);
    input.value = "";
    for (var i = 0; i < files.length; i++) await sendOne(files[i]);
  }
  document.getElementById("camera").addEventListener("change", chosen);
  document.getElementById("gallery").addEventListener("change", chosen);
})();
</script>
</body>
</html>
)";
  return here(page);
}

PhoneServer::PhoneServer(Tray& tray, std::optional<std::string> host) : tray_(tray) {
  token_ = new_token();
  auto where = host ? host : phone_host();
  if (!where || where->empty() || *where == "0.0.0.0")
    throw UserError("This PC doesn't seem to be on a Wi-Fi or home network, so the phone can't reach it.");
  host_ = *where;
  touch();
  server_ = std::make_unique<net::GuardedServer>(MOST_CONNECTIONS, HEAD_SECONDS);
  serve();
  port_ = server_->bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("the phone server couldn't listen on " + host_);
  url_ = "http://" + host_ + ":" + std::to_string(port_) + "/s/" + token_ + "/";
  running_ = true;
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop asked for before the server runs would be lost.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  watchdog_ = std::thread([this] { watch(); });
}

PhoneServer::~PhoneServer() {
  stop();
  if (watchdog_.joinable()) {
    if (watchdog_.get_id() == std::this_thread::get_id()) watchdog_.detach();
    else watchdog_.join();
  }
}

void PhoneServer::touch() { last_ = Clock::now().time_since_epoch().count(); }

void PhoneServer::stop() {
  std::lock_guard once(once_);
  if (!running_ && !listener_.joinable()) return;
  running_ = false;
  {
    std::lock_guard hold(stop_lock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  try {
    if (server_) server_->stop_all();
    if (listener_.joinable()) listener_.join();
  } catch (const std::exception&) {
  }
}

void PhoneServer::watch() {
  std::unique_lock hold(stop_lock_);
  while (!stopping_) {
    const double idle = g_idle_stop;
    stopped_.wait_for(hold, std::chrono::duration<double>(std::clamp(idle / 4, 0.05, 2.0)));
    if (stopping_) break;
    const double quiet = std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(last_.load()))).count();
    if (quiet > idle) {
      hold.unlock();
      tray_.set_notice("The phone connection was closed after 20 minutes without photos. Show the code again to carry on.");
      stop();
      return;
    }
  }
}

void PhoneServer::serve() {
  net::GuardedServer& s = *server_;
  // A thread for each connection and a deadline for its request head: connections that send
  // nothing, or trickle, can't keep the phone waiting. Each connection carries one request:
  // httplib never closes one on a handler's word, and a refusal made on the headers alone must
  // not leave the unread body to be taken for the next request.
  s.set_keep_alive_max_count(1);
  s.set_keep_alive_timeout(5);
  s.set_read_timeout(15);
  s.set_write_timeout(15);
  s.set_payload_max_length(DRAIN_CAP);
  s.set_default_headers({{"Cache-Control", "no-store"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"}});

  // Headers arrive here before any body. Everything but an upload under the token is answered
  // from its head alone and its body never read (the connection closes after the answer): a
  // body nobody needs, sent a byte at a time by a few hundred connections, would otherwise keep
  // every place taken and the phone's own page unanswered.
  s.set_head_handler([this](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.method != "GET" && req.method != "POST") {
      answer(res, 501, "Not implemented.");
      return R::Handled;
    }
    auto route = route_of(req.path, token_);
    if (!route) {
      answer(res, 403, kExpired);
      return R::Handled;
    }
    if (req.method == "GET") {
      if (!route->empty()) {
        answer(res, 404, kNotFound);
        return R::Handled;
      }
      touch();
      res.set_content(phone_page(), "text/html; charset=utf-8");
      return R::Handled;
    }
    if (*route != "upload") {
      answer(res, 404, kNotFound);
      return R::Handled;
    }
    auto length = declared_length(req);
    if (!length) {
      answer(res, 411, kNoLength);
      return R::Handled;
    }
    if (*length > DRAIN_CAP) {
      answer(res, 413, kTooBig);
      return R::Handled;
    }
    return R::Unhandled;
  });

  // Only an upload under the token gets here (the head handler answers the rest).
  s.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const unsigned long long length = declared_length(req).value_or(0);
    if (length > MAX_UPLOAD) {
      take_body(reader, DRAIN_CAP);
      return answer(res, 413, kTooBig);
    }
    const std::string type = media_type(req);
    const std::string* ext = extension_for(type);
    if (!ext) {
      take_body(reader, MAX_UPLOAD);
      return answer(res, 415, kOnlyPhotos);
    }
    if (tray_.full()) {
      take_body(reader, MAX_UPLOAD);
      return answer(res, 409, "That's 200 pages already - make this PDF first, then scan the rest.");
    }
    const fs::path file = tray_.dir() / ("phone_" + random_hex(8) + *ext);
    try {
      // The body goes to the disk as it arrives, under a name of its own until it is whole: a
      // few hundred uploads stopped halfway hold no memory, and leave no photo behind.
      std::optional<FreshFile> out(std::in_place, file, 0600);
      bool ok = take_body(reader, MAX_UPLOAD, [&](const char* data, size_t n) {
        out->write(std::string_view(data, n));
        return true;
      });
      if (!ok) return answer(res, 415, kUnreadable);
      out->put_in_place();
      out.reset();
      if (!readable_photo(file)) {
        std::error_code ec;
        fs::remove(file, ec);
        return answer(res, 415, kUnreadable);
      }
      size_t pages = tray_.add(file, "phone");
      touch();
      ++uploads_;
      res.set_content(json{{"ok", true}, {"pages", pages}}.dump(), "application/json");
    } catch (const UserError& e) {
      std::error_code ec;
      fs::remove(file, ec);
      if (tray_.full()) return answer(res, 409, e.what());
      return answer(res, 415, kUnreadable);
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove(file, ec);
      log::warning(std::string("phone upload refused: ") + e.what());
      return answer(res, 415, kUnreadable);
    }
  });
}

}  // namespace vm::intake
