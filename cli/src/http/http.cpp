#include "http/http.h"

#include <dlfcn.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <mutex>

// Types and constants only: every libcurl function is reached through the
// pointers loaded below, so the program carries no reference to libcurl.
#include <curl/curl.h>

#include <fmt/format.h>

namespace velko::cli::http {

namespace {

// The libcurl functions the client uses, loaded once.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

struct Loaded {
  std::optional<Curl> curl;
  std::string error;
};

template <typename F>
bool load_symbol(void* lib, const char* name, F& out) {
  void* p = ::dlsym(lib, name);
  if (!p) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

Loaded load_curl() {
  Loaded l;
  // Never closed: the library stays for the rest of the process.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    l.error = fmt::format("{}: {}", kNoLibcurlText, why ? why : "not found");
    return l;
  }
  Curl c{};
  const bool ok = load_symbol(lib, "curl_global_init", c.global_init) &&
                  load_symbol(lib, "curl_easy_init", c.easy_init) &&
                  load_symbol(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                  load_symbol(lib, "curl_easy_setopt", c.easy_setopt) &&
                  load_symbol(lib, "curl_easy_perform", c.easy_perform) &&
                  load_symbol(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                  load_symbol(lib, "curl_easy_strerror", c.easy_strerror) &&
                  load_symbol(lib, "curl_slist_append", c.slist_append) &&
                  load_symbol(lib, "curl_slist_free_all", c.slist_free_all) &&
                  load_symbol(lib, "curl_share_init", c.share_init) &&
                  load_symbol(lib, "curl_share_setopt", c.share_setopt) &&
                  load_symbol(lib, "curl_share_cleanup", c.share_cleanup);
  if (!ok) {
    l.error = fmt::format("{}: a function is missing from it", kNoLibcurlText);
    return l;
  }
  // Global set-up is not thread-safe in every libcurl; it runs here, inside
  // the one-time initialisation of the static below.
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = fmt::format("{}: its initialisation failed", kNoLibcurlText);
    return l;
  }
  l.curl = c;
  return l;
}

const Loaded& curl_library() {
  static const Loaded loaded = load_curl();
  return loaded;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// State of one transfer, shared by the callbacks.
struct Transfer {
  // Head of the reply being read. Interim (1xx) heads are dropped.
  long status = 0;
  std::vector<Header> headers;
  size_t header_bytes = 0;
  bool head_done = false;
  // Collecting (perform).
  std::string body;
  size_t max_body = 0;
  // Streaming (perform_stream); null when collecting.
  StreamHandlers* stream = nullptr;
  bool head_handed = false;
  // Why a callback ended the transfer.
  bool stopped = false;
  std::string failure;
};

// Hands the head to the stream's caller once; false stops the transfer.
bool hand_head(Transfer& t) {
  if (!t.stream || t.head_handed) return true;
  t.head_handed = true;
  if (t.stream->on_head && !t.stream->on_head(t.status, t.headers)) {
    t.stopped = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: an interim reply's, or the final one.
    t.status = 0;
    t.headers.clear();
    t.header_bytes = 0;
    t.head_done = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The status code: three digits.
      long status = 0;
      for (size_t i = sp + 1; i < line.size() && i <= sp + 3 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      t.status = status;
    }
  }
  if (t.head_done) return n;  // trailers are not read
  t.header_bytes += n;
  if (t.header_bytes > kMaxHeaderBytes) {
    t.failure = fmt::format("reply headers are larger than {} bytes", kMaxHeaderBytes);
    return 0;
  }
  std::string_view trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    if (t.status >= 200) {
      t.head_done = true;
      if (!hand_head(t)) return 0;
    }
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos && trimmed.substr(0, 5) != "HTTP/") {
    t.headers.push_back(
        {std::string(trim_ascii(trimmed.substr(0, colon))), std::string(trim_ascii(trimmed.substr(colon + 1)))});
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (t.stream) {
    if (!hand_head(t)) return 0;
    if (t.stream->stop && t.stream->stop->load()) {
      t.stopped = true;
      return 0;
    }
    if (t.stream->on_body && !t.stream->on_body(std::string_view(data, n))) {
      t.stopped = true;
      return 0;
    }
    return n;
  }
  if (t.body.size() + n > t.max_body) {
    t.failure = fmt::format("reply body is larger than {} bytes", t.max_body);
    return 0;
  }
  t.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stream && t.stream->stop && t.stream->stop->load()) {
    t.stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

// The pool's libcurl share, made by the first request that carries it.
struct ConnectionPool::State {
  std::once_flag made;
  const Curl* curl = nullptr;
  CURLSH* share = nullptr;  // null when libcurl refused to make one
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ~State() {
    if (share) curl->share_cleanup(share);
  }
};

struct PoolAccess {
  static ConnectionPool::State& state(ConnectionPool& p) { return *p.state_; }
};

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) {}
ConnectionPool::~ConnectionPool() = default;

namespace {

void lock_pool(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* st = static_cast<ConnectionPool::State*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) st->locks[data].lock();
}

void unlock_pool(CURL*, curl_lock_data data, void* user) {
  auto* st = static_cast<ConnectionPool::State*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) st->locks[data].unlock();
}

// The share of `pool`, or null when there is none: the request then opens
// a connection of its own, as without a pool.
CURLSH* pool_share(ConnectionPool& pool, const Curl& c) {
  ConnectionPool::State& st = PoolAccess::state(pool);
  std::call_once(st.made, [&] {
    CURLSH* sh = c.share_init();
    if (!sh) return;
    const bool ok = c.share_setopt(sh, CURLSHOPT_LOCKFUNC, lock_pool) == CURLSHE_OK &&
                    c.share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock_pool) == CURLSHE_OK &&
                    c.share_setopt(sh, CURLSHOPT_USERDATA, &st) == CURLSHE_OK &&
                    c.share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                    c.share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                    c.share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
      c.share_cleanup(sh);
      return;
    }
    st.curl = &c;
    st.share = sh;
  });
  return st.share;
}

struct EasyHandle {
  const Curl* curl;
  CURL* handle;
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers) curl->slist_free_all(headers);
    if (handle) curl->easy_cleanup(handle);
  }
};

// libcurl sends a header line as it is given: a line break inside it would
// end the header there and start another one (a value from outside, a key
// or a session id, could add headers of its own), and a NUL byte would cut
// it short.
bool header_text_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Runs one transfer; the callbacks fill `t`.
std::optional<CliError> run_transfer(const Request& r, Transfer& t) {
  for (const auto& hd : r.headers) {
    // Neither the name nor the value is shown: the value may be a key.
    if (!header_text_ok(hd.name) || !header_text_ok(hd.value))
      return CliError("a request header holds a line break or a NUL byte");
  }
  if (!header_text_ok(r.user_agent)) return CliError("the user agent holds a line break or a NUL byte");
  const Loaded& lib = curl_library();
  if (!lib.curl) return CliError(lib.error);
  const Curl& c = *lib.curl;
  EasyHandle h{&c, c.easy_init()};
  if (!h.handle) return CliError("cannot start an HTTP request");
  CURL* e = h.handle;

  for (const auto& hd : r.headers) {
    std::string line = hd.name + ": " + hd.value;
    if (hd.value.empty()) line = hd.name + ";";  // an empty value is sent as such
    curl_slist* next = c.slist_append(h.headers, line.c_str());
    if (!next) return CliError("cannot start an HTTP request");
    h.headers = next;
  }
  // No "Expect: 100-continue" round trip before a body.
  if (curl_slist* next = c.slist_append(h.headers, "Expect:")) h.headers = next;
  // libcurl gives a POST the content type of a form unless told another;
  // a request that names none (a POST without a body) carries none.
  if (!find_header(r.headers, "content-type")) {
    if (curl_slist* next = c.slist_append(h.headers, "Content-Type:")) h.headers = next;
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_URL, r.url.c_str());
  if (c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
    return CliError("the installed libcurl is too old (7.85 or later is needed)");
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(e, CURLOPT_USERAGENT, r.user_agent.c_str());
  c.easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  c.easy_setopt(e, CURLOPT_TIMEOUT_MS, r.timeout ? static_cast<long>(r.timeout->count()) : 0L);
  if (r.idle_timeout) {
    c.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.idle_timeout->count()));
  }
  if (r.pool) {
    if (CURLSH* share = pool_share(*r.pool, c)) c.easy_setopt(e, CURLOPT_SHARE, share);
  }
  c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.test_ca_file && is_loopback_url(r.url)) {
    c.easy_setopt(e, CURLOPT_CAINFO, r.test_ca_file->c_str());
    c.easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  if (r.method == "GET" && !r.body) {
    c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD" && !r.body) {
    c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.body || r.method == "POST") {
      // libcurl reads the body from the request's own storage during the
      // transfer; it must not be a copy that ends before.
      c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
      c.easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->c_str() : "");
    }
  }

  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  c.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (t.stream && t.stream->stop) {
    c.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    c.easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    c.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = c.easy_perform(e);
  if (rc == CURLE_OK) {
    long status = 0;
    if (c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) t.status = status;
    return std::nullopt;
  }
  if (t.stopped) return std::nullopt;
  if (!t.failure.empty()) return CliError(t.failure);
  return CliError(errbuf[0] ? std::string(trim_ascii(errbuf)) : std::string(c.easy_strerror(rc)));
}

}  // namespace

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return h.value;
  return std::nullopt;
}

CliResult<Response> perform(const Request& request) {
  Transfer t;
  t.max_body = request.max_body;
  if (auto e = run_transfer(request, t)) return std::move(*e);
  Response r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  return r;
}

CliResult<StreamOutcome> perform_stream(const Request& request, StreamHandlers& handlers) {
  Transfer t;
  t.stream = &handlers;
  if (auto e = run_transfer(request, t)) return std::move(*e);
  // A reply without a body has had no chunk to carry its head.
  if (!t.stopped && t.status != 0) (void)hand_head(t);
  return StreamOutcome{t.head_handed || t.head_done ? t.status : 0, t.stopped};
}

bool is_loopback_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  // No user part: what a URL parser takes as the host must be unambiguous.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char ch : port)
    if (ch < '0' || ch > '9') return false;
  if (ascii_iequal(host, "localhost")) return true;
  std::string h(host);
  in6_addr a6{};
  if (authority.front() == '[') return ::inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace velko::cli::http
