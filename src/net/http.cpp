/*
 * Performs one HTTP request per call through a fresh libcurl handle and turns its outcome into a
 * response or an exception. http_send fills a Transfer on its stack and hands it to the callbacks,
 * which run inside curl_easy_perform. They record headers and body, call the caller's tests, and
 * set flags when they break the transfer off. curl then reports just a general error, so http_send
 * reads those flags before curl's result code. When the caller gives addresses, they are enforced
 * twice: in curl's name table and again as each socket is opened.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace vm::net {

namespace {

constexpr size_t kMaxFailureBody = 1 << 20;

void global_init() {
  // libcurl's global set-up has to happen once, before any handle is made, even when several
  // threads send their first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by http_send and its callbacks. The pointers borrow from http_send's arguments, so
// a Transfer must not outlive that call.
struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(std::string_view)>* reader = nullptr;
  const std::function<bool(const HttpResponse&)>* on_head = nullptr;
  uint64_t max_bytes = 0;
  // Set once on_head has been asked, since both on_header and on_body may reach that point.
  bool head_told = false;
  const std::vector<std::string>* allowed = nullptr;  // the pinned addresses, or null
  const std::function<bool()>* cancel = nullptr;
  HttpResponse response;
  bool cancelled = false;
  // Decides which exception a failure becomes: StreamBroken once body bytes have come,
  // ConnectionFailed before.
  bool body_started = false;
  bool idle_too_long = false;
  double timeout = 120;
  // Starts running at construction, so the wait for the first header is bounded as well.
  std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now();
  long status() const { return response.status; }
};

// curl calls this with one whole header line at a time. Returning anything but the size given
// makes it abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_read = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new answer (after 100 Continue)
  } else if (line == "\r\n" || line == "\n") {
    // The headers are in: a 2xx answer can be judged on them before any of its body comes.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim 100 answer also ends in a blank line, but its status keeps on_head from being
    // asked too early.
    if (status >= 200 && status < 300 && !t->head_told) {
      t->head_told = true;
      t->response.status = status;
      if (t->on_head && *t->on_head && !(*t->on_head)(t->response)) {
        t->response.stopped = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Example: "Content-Type: text/html\r\n" is stored as "content-type" with the value
    // "text/html". When a name comes twice, the last value stays.
    std::string name = lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->response.headers[name] = std::string(value);
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_read = std::chrono::steady_clock::now();
  // Also tested on each piece, so a cancel takes effect during a fast download without waiting for
  // on_progress.
  if (t->cancel && *t->cancel && (*t->cancel)()) {
    t->cancelled = true;
    return 0;
  }
  // on_header stores the status of 2xx answers only; for others it is still 0 at the first piece
  // and is fetched here.
  if (t->response.status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
  t->body_started = true;
  bool ok = t->response.status >= 200 && t->response.status < 300;
  if (ok && !t->head_told) {
    t->head_told = true;
    if (t->on_head && *t->on_head && !(*t->on_head)(t->response)) {
      t->response.stopped = true;
      return 0;
    }
  }
  if (ok && t->reader && *t->reader) {
    // The reader sees the piece first: it may refuse the answer for what it is before its size.
    if (!(*t->reader)(std::string_view(data, n))) {
      t->response.stopped = true;
      return 0;
    }
  }
  if (ok) {
    t->response.received += n;
    // The reader has already had this piece. With a cap of 100 and two pieces of 60 bytes, it sees
    // both, received becomes 120, and the request stops; exactly 100 bytes would pass.
    if (t->max_bytes && t->response.received > t->max_bytes) {
      t->response.too_big = t->response.stopped = true;
      return 0;
    }
    if (t->reader && *t->reader) return n;
  }
  // A failure body's pieces past the cap are dropped but still reported as taken, so curl reads on
  // to the end and the caller gets the status, not a write error.
  if (t->response.body.size() < kMaxFailureBody) t->response.body.append(data, n);
  return n;
}

// curl calls this during the transfer, about once a second even when nothing arrives, which lets a
// cancel or time-out end a silent connection. A nonzero answer aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && *t->cancel && (*t->cancel)()) {
    t->cancelled = true;
    return 1;
  }
  // libcurl's low-speed check averages over several seconds; a read that waits past the
  // time-out must end the request however much came before it.
  if (std::chrono::steady_clock::now() - t->last_read > std::chrono::duration<double>(t->timeout)) {
    // curl will report an abort by callback, not a time-out, so this flag is what lets http_send
    // tell them apart.
    t->idle_too_long = true;
    return 1;
  }
  return 0;
}

// Gives the address in inet_ntop's spelling. on_open_socket compares text, so pinned addresses
// must be spelled the same way: "2001:DB8::1" would not match "2001:db8::1".
std::string numeric(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

// Refuses every address but the pinned ones, whatever curl found for the name.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (t->allowed) {
    std::string a = numeric(&address->addr);
    if (std::find(t->allowed->begin(), t->allowed->end(), a) == t->allowed->end()) return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the connection from leaking into programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// These deleters let unique_ptr free curl's objects on every way out of http_send, exceptions
// included.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

HttpResponse http_send(const HttpRequest& request, const std::function<bool(std::string_view)>& reader,
                       const std::function<bool(const HttpResponse&)>& on_head) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  CURL* c = curl.get();

  // Later headers replace earlier ones of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : request.headers) {
    // Named, not bound: clang does not let a lambda capture a structured binding.
    const std::string& name = header.first;
    const std::string& value = header.second;
    auto same = [&](const auto& h) { return lower(h.first) == lower(name); };
    // The replacement moves to the end: Accept, X-A, accept leaves X-A and then the second accept.
    headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
    headers.emplace_back(name, value);
  }
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // A name with no value removes the header curl would add itself, so a larger POST does not pause
  // for a 100 Continue.
  raw = curl_slist_append(raw, "Expect:");
  // curl keeps a pointer to this list, not a copy, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> list(raw);

  Transfer t;
  t.curl = c;
  t.reader = &reader;
  t.cancel = &request.cancel;
  t.timeout = request.timeout;
  t.on_head = &on_head;
  t.max_bytes = request.max_bytes;
  // curl reads 0 as its own default, so a tiny time-out is raised to 1 ms. The low-speed check
  // takes whole seconds: 2.5 becomes 3 there, while on_progress still applies 2.5.
  const long timeout_ms = std::max(1L, static_cast<long>(std::lround(request.timeout * 1000)));
  const long read_s = std::max(1L, static_cast<long>(std::ceil(request.timeout)));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Other schemes libcurl may support, such as file, are turned down.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, read_s);
  if (request.whole_timeout > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(std::lround(request.whole_timeout * 1000))));
  // "": every encoding this libcurl can decode.
  if (request.decompress) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Velmorant");
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied, so the request must stay unchanged until curl_easy_perform returns.
    // The size is given because a body may contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this curl never calls on_progress, and a silent connection could not be cancelled.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  std::unique_ptr<curl_slist, ListDeleter> pins;
  if (request.addresses) {
    if (request.addresses->empty()) throw ConnectionFailed("no address to connect to", false);
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    char* host = nullptr;
    char* port = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      curl_free(host);
      throw ConnectionFailed("the address cannot be read", false);
    }
    std::string entry = std::string(host) + ":" + port + ":";
    curl_free(host);
    curl_free(port);
    for (size_t i = 0; i < request.addresses->size(); ++i) {
      const std::string& a = (*request.addresses)[i];
      entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    pins.reset(curl_slist_append(nullptr, entry.c_str()));
    t.allowed = &*request.addresses;
    curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  // Installed for unpinned requests too; allowed is then null and no address is compared.
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // The flags come before rc because a callback's abort also makes rc an error. A reader that
  // answers false is a normal return with stopped set, while a cancel throws.
  if (t.cancelled) throw Cancelled();
  if (t.response.stopped) {
    t.response.status = code;
    return t.response;
  }
  if (rc != CURLE_OK) {
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.idle_too_long;
    std::string what = std::string(curl_easy_strerror(rc));
    // A failure after the headers but before any body byte still counts as ConnectionFailed.
    if (t.body_started) throw StreamBroken(what, timed_out);
    throw ConnectionFailed(what, timed_out);
  }
  t.response.status = code;
  return t.response;
}

std::string url_host(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // Text curl cannot parse gives an empty host, and so does a name without a scheme, such as
  // "example.com".
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return "";
  std::string h = lower(host);
  curl_free(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

}  // namespace vm::net
