#include "core/http/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Calls go through pointers bound at run time: no type-checking macros in their place.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/dynlib.h"
#include "core/fsutil/fd.h"
#include "core/http/testing.h"
#include "core/text.h"

namespace http {

namespace {

// libcurl's functions, loaded with the library on the first request, so that commands that
// never reach the network start without it.
#define HTTP_SYMBOLS(X)                                                                          \
  X(curl_global_init) X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get)            \
  X(curl_free) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_perform)  \
  X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)         \
  X(curl_getdate) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)              \
  X(curl_multi_remove_handle) X(curl_multi_setopt) X(curl_multi_socket_action)                   \
  X(curl_multi_info_read) X(curl_version_info)

struct Api {
#define HTTP_FIELD(name) decltype(&::name) name = nullptr;
  HTTP_SYMBOLS(HTTP_FIELD)
#undef HTTP_FIELD
  decltype(&::curl_share_init) curl_share_init = nullptr;
  decltype(&::curl_share_setopt) curl_share_setopt = nullptr;
  // From libssl, which libcurl (the OpenSSL build) loads with it; only extra trust anchors
  // need it.
  decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store = nullptr;
  decltype(&::SSL_CTX_set_cert_store) SSL_CTX_set_cert_store = nullptr;
};

// Set once, by `loaded`, before any handle of the library exists; read-only afterwards.
const Api* lib = nullptr;

// Whether libcurl could be loaded (and initialised) with every function used here.
bool loaded() {
  static const bool ok = [] {
    auto library = dynlib::Library::open({"libcurl.so.4"});
    if (!library) return false;
    static Api api;
    bool all = true;
#define HTTP_BIND(name) all = library->bind(api.name, #name) && all;
    HTTP_SYMBOLS(HTTP_BIND)
#undef HTTP_BIND
    all = library->bind(api.curl_share_init, "curl_share_init") && all;
    all = library->bind(api.curl_share_setopt, "curl_share_setopt") && all;
    library->bind(api.SSL_CTX_get_cert_store, "SSL_CTX_get_cert_store");
    library->bind(api.SSL_CTX_set_cert_store, "SSL_CTX_set_cert_store");
    if (!all || api.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    lib = &api;
    return true;
  }();
  return ok;
}

// The TLS sessions of every connection of the process, `send`'s and the transfer loops' alike, so
// that a new connection to a server resumes the session of an earlier one: the server skips its
// certificate and its signature, and the client the check of the certificate chain it verified
// when the session began. libcurl keeps a session only for connections with the same TLS settings
// and offers it only to the same host and port; a server that declines it gets a full handshake,
// certificate check included. Made once, after the library is loaded, and never freed: exchanges
// of the transfer loops may run until the process exits.
class Sessions {
 public:
  static CURLSH* get() {
    static Sessions* made = [] {
      auto* s = new Sessions;
      if (!s->share_) {
        delete s;
        return static_cast<Sessions*>(nullptr);
      }
      return s;
    }();
    return made ? made->share_ : nullptr;
  }

 private:
  Sessions() {
    CURLSH* share = lib->curl_share_init();
    if (!share) return;
    // Every kind of data libcurl locks gets its own mutex: it may hold the sessions' lock on one
    // loop while another locks the share itself.
    bool ok = lib->curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock) == CURLSHE_OK &&
              lib->curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock) == CURLSHE_OK &&
              lib->curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              lib->curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (ok) share_ = share;  // else left unused (and unfreed): connections then start full sessions
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Sessions*>(user)->mutex(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Sessions*>(user)->mutex(data).unlock(); }

  std::mutex& mutex(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Extra trust anchors added by tests, as PEM texts.
std::mutex EXTRA_MU;
std::vector<std::string> EXTRA_CAS;

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  if (!loaded()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(lib->curl_url(), lib->curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (lib->curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* value = nullptr;
    if (lib->curl_url_get(u.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
    *out = ::text::ascii_lower(value);
    lib->curl_free(value);
  }
  return parts;
}

bool loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

struct Exchange {
  const Request* request = nullptr;
  Response response;
  std::size_t max_body = 0;
  std::size_t body_bytes = 0;  // every body byte received, kept or handed on
  bool too_long = false;
  bool cut = false;
  long head_status = 0;        // of the head being read
  bool head_done = false;      // the final head has arrived
  bool head_late = false;      // the head bound ran out
  bool stopped = false;        // a callback stopped the transfer
  bool threw = false;          // a callback threw; nothing may unwind through libcurl
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->request->on_body) {
    ex->body_bytes += n;
    if (ex->body_bytes > ex->max_body) {
      ex->too_long = true;
      return 0;
    }
    try {
      if (ex->request->on_body(std::string_view(data, n))) return n;
      ex->stopped = true;
    } catch (...) {
      ex->threw = true;
    }
    return 0;
  }
  if (ex->response.body.size() + n > ex->max_body) {
    ex->too_long = true;
    if (ex->cut) ex->response.body.append(data, std::min(n, ex->max_body + 1 - ex->response.body.size()));
    return 0;  // makes curl stop with a write error
  }
  ex->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (ex->head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // an interim reply's headers do not count
    auto blank = line.find(' ');
    ex->head_status = 0;
    if (blank != std::string_view::npos) {
      auto digits = line.substr(blank + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), ex->head_status);
    }
    return n;
  }
  if (line.empty()) {
    // The end of a head; an interim (1xx) reply is followed by the real one.
    if (ex->head_status < 200) return n;
    ex->head_done = true;
    ex->response.status = ex->head_status;
    if (!ex->request->on_head) return n;
    try {
      if (ex->request->on_head(ex->response)) return n;
      ex->stopped = true;
    } catch (...) {
      ex->threw = true;
    }
    return 0;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  ex->response.headers.emplace_back(::text::ascii_lower(line.substr(0, colon)), std::string(value));
  return n;
}

// Called by libcurl at least once a second while a transfer runs: enforces the head bound.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->head_done) return 0;
  if (std::chrono::steady_clock::now() - ex->start < ex->request->head_timeout) return 0;
  ex->head_late = true;
  return 1;
}

// Adds the certificates of the extra trust anchors to `store`; false when out of memory.
bool add_extras(X509_STORE* store, const std::vector<std::string>& cas) {
  for (const std::string& pem : cas) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    if (!bio) return false;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a certificate already present is not an error here
      X509_free(cert);
    }
  }
  return true;
}

std::vector<std::string> extras() {
  std::lock_guard lock(EXTRA_MU);
  return EXTRA_CAS;
}

CURLcode add_extra_trust(CURL*, void* ssl_ctx, void*) {
  if (lib->SSL_CTX_get_cert_store == nullptr) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = lib->SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return add_extras(store, extras()) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

// The trust store of the transfer loops' connections: the system's authorities (the bundle and
// folder libcurl was built with) and the extra ones, read once and shared by every connection.
// Reading the bundle again for each connection, as `send` does, would hold up every exchange of
// a loop while a new one connects. Made again when an extra authority has been added.
std::mutex SHARED_TRUST_MU;
X509_STORE* SHARED_TRUST = nullptr;
std::size_t SHARED_TRUST_EXTRAS = 0;  // how many extra authorities it holds

// A new reference to the shared store; none when it cannot be made.
X509_STORE* shared_trust() {
  auto cas = extras();
  std::lock_guard lock(SHARED_TRUST_MU);
  if (!SHARED_TRUST || SHARED_TRUST_EXTRAS != cas.size()) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    const curl_version_info_data* info = lib->curl_version_info(CURLVERSION_NOW);
    bool loaded_any = false;
    if (info && info->cainfo) loaded_any = X509_STORE_load_file(store, info->cainfo) == 1;
    if (info && info->capath) loaded_any = X509_STORE_load_path(store, info->capath) == 1 || loaded_any;
    if (!loaded_any) X509_STORE_set_default_paths(store);
    if (!add_extras(store, cas)) {
      X509_STORE_free(store);
      return nullptr;
    }
    if (SHARED_TRUST) X509_STORE_free(SHARED_TRUST);
    SHARED_TRUST = store;
    SHARED_TRUST_EXTRAS = cas.size();
  }
  X509_STORE_up_ref(SHARED_TRUST);
  return SHARED_TRUST;
}

CURLcode use_shared_trust(CURL*, void* ssl_ctx, void*) {
  if (lib->SSL_CTX_set_cert_store == nullptr) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = shared_trust();
  if (!store) return CURLE_SSL_CERTPROBLEM;
  lib->SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the reference
  return CURLE_OK;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::string want = ::text::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

bool loopback(std::string_view url) {
  auto parts = parse_url(url);
  return parts && loopback_host(parts->host);
}

namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One exchange's libcurl handle with everything its options point at, ready to be performed.
// Lives at a fixed address (its options point into it) until the exchange has ended.
struct Transfer {
  explicit Transfer(const Request& r) { ex.request = &r; }
  explicit Transfer(std::unique_ptr<Request> r) : owned(std::move(r)) { ex.request = owned.get(); }
  std::unique_ptr<Request> owned;  // the request of an exchange on the transfer loop
  Exchange ex;
  CurlPtr curl{nullptr, nullptr};
  SlistPtr headers{nullptr, nullptr};
  std::function<void(Result)> done;  // only for exchanges on the transfer loop
};

// Checks the address and sets up the handle; a failure is the exchange's result.
std::expected<void, std::string> prepare(Transfer& t) {
  const Request& request = *t.ex.request;
  if (!loaded()) return std::unexpected("HTTP client unavailable");
  auto parts = parse_url(request.url);
  if (!parts) return std::unexpected("invalid address");
  bool local = loopback_host(parts->host);
  if (parts->scheme != "https" && !(parts->scheme == "http" && local))
    return std::unexpected("refused insecure address");

  t.curl = CurlPtr(lib->curl_easy_init(), lib->curl_easy_cleanup);
  if (!t.curl) return std::unexpected("HTTP client unavailable");
  CURL* h = t.curl.get();
  Exchange& ex = t.ex;
  ex.max_body = request.max_body;
  ex.cut = request.cut_long_body;
  ex.start = std::chrono::steady_clock::now();

  t.headers = SlistPtr(nullptr, lib->curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    curl_slist* next = lib->curl_slist_append(t.headers.get(), line.c_str());
    if (next) {
      t.headers.release();
      t.headers.reset(next);
    }
  };
  for (const auto& [k, v] : request.headers) add_header(k + ": " + v);
  add_header("Expect:");  // no "100 Continue" round trip for request bodies

  lib->curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib->curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, local ? "https,http" : "https");
  lib->curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib->curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib->curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib->curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  lib->curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  lib->curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request.timeout.count()) * 1000L);
  lib->curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                        std::min(long(request.connect_timeout.count()), long(request.timeout.count())) * 1000L);
  lib->curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib->curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib->curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // A streamed body goes to its reader in chunks of this buffer's size.
  if (request.on_body) lib->curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8192L);
  lib->curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  lib->curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  lib->curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  lib->curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  lib->curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  lib->curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (CURLSH* sessions = Sessions::get()) lib->curl_easy_setopt(h, CURLOPT_SHARE, sessions);
  {
    std::lock_guard lock(EXTRA_MU);
    if (!EXTRA_CAS.empty()) lib->curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_trust);
  }
  if (request.method == "GET") {
    lib->curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    lib->curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      lib->curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      lib->curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    }
  }
  return {};
}

// The result of a performed exchange that ended with `rc`.
Result outcome(Transfer& t, CURLcode rc) {
  Exchange& ex = t.ex;
  CURL* h = t.curl.get();
  if (ex.threw) return std::unexpected("reply handling failed");
  if (ex.stopped) {
    ex.response.stopped = true;
    return std::move(ex.response);
  }
  if (ex.head_late) return std::unexpected("request timed out");
  if (ex.too_long && !ex.cut) return std::unexpected("reply too large");
  if (ex.too_long) {
    lib->curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return std::move(ex.response);
  }
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected("request timed out");
    return std::unexpected(std::string(lib->curl_easy_strerror(rc)));
  }
  lib->curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

void finish(Transfer& t, Result result) {
  try {
    t.done(std::move(result));
  } catch (...) {
    // The loop carries other exchanges: a failing caller's callback ends only its own.
  }
}

// A transfer loop: one thread and one libcurl multi handle carrying the exchanges handed to it by
// `start`. libcurl names the sockets it wants watched and the time it next needs to run; the
// thread waits for them with epoll and wakes libcurl for the one socket that is ready, so an
// event costs the same however many exchanges are open. A new exchange wakes it through an
// eventfd.
class Loop {
 public:
  // The loop for a new exchange. A few loops take turns, so that the TLS handshakes of many
  // exchanges started at once (each a millisecond or more of work) are spread over several
  // threads instead of holding up every open stream on one.
  static Loop* next() {
    // Made on first use, ended at the process's exit: exchanges still running then are dropped
    // without their `done`, as the objects it would reach may already be gone.
    static const std::vector<std::unique_ptr<Loop>> loops = [] {
      std::vector<std::unique_ptr<Loop>> made;
      if (!loaded()) return made;
      unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, LOOPS);
      for (unsigned i = 0; i < count; ++i)
        if (auto loop = make()) made.push_back(std::move(loop));
      return made;
    }();
    static std::atomic<std::size_t> turn{0};
    if (loops.empty()) return nullptr;
    return loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()].get();
  }

  void add(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    wake();
  }

  ~Loop() {
    thread_.request_stop();
    wake();
    thread_.join();
    for (auto& [h, t] : running_) lib->curl_multi_remove_handle(multi_, h);
    running_.clear();
    lib->curl_multi_cleanup(multi_);
  }

 private:
  using Clock = std::chrono::steady_clock;

  static constexpr unsigned LOOPS = 8;

  static std::unique_ptr<Loop> make() {
    CURLM* m = lib->curl_multi_init();
    if (!m) return nullptr;
    fsutil::Fd poller(::epoll_create1(EPOLL_CLOEXEC));
    fsutil::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake.get();
    if (!poller || !wake || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
      lib->curl_multi_cleanup(m);
      return nullptr;
    }
    return std::unique_ptr<Loop>(new Loop(m, std::move(poller), std::move(wake)));
  }

  Loop(CURLM* multi, fsutil::Fd poller, fsutil::Fd wake)
      : multi_(multi), poller_(std::move(poller)), wake_(std::move(wake)) {
    lib->curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    lib->curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    lib->curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    lib->curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  void wake() {
    std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
  }

  // libcurl's wish for one socket: watched for reading, writing, both, or no longer.
  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Loop*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->poller_.get(), EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (::epoll_ctl(self->poller_.get(), EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
      ::epoll_ctl(self->poller_.get(), EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  // libcurl's next deadline: none (-1), at once (0) or in `ms`.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Loop*>(user);
    if (ms < 0) self->deadline_.reset();
    else self->deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  void run(const std::stop_token& stop) {
    std::array<epoll_event, 64> events;
    auto next_sweep = Clock::now() + std::chrono::seconds(1);
    while (!stop.stop_requested()) {
      take_incoming();
      auto now = Clock::now();
      auto until = std::min(next_sweep, deadline_.value_or(next_sweep));
      int wait_ms = until <= now ? 0
                                 : int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      int n = ::epoll_wait(poller_.get(), events.data(), int(events.size()), wait_ms);
      int active = 0;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_.get()) {
          std::uint64_t count = 0;
          (void)::read(fd, &count, sizeof count);
          continue;
        }
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        lib->curl_multi_socket_action(multi_, fd, mask, &active);
      }
      now = Clock::now();
      if (deadline_ && *deadline_ <= now) {
        deadline_.reset();
        lib->curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &active);
      }
      if (next_sweep <= now) {
        next_sweep = now + std::chrono::seconds(1);
        sweep_late_heads(now);
      }
      reap();
    }
  }

  void take_incoming() {
    std::vector<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mu_);
      fresh.swap(incoming_);
    }
    for (auto& t : fresh) {
      CURL* h = t->curl.get();
      // The connection trusts the shared store alone: libcurl reads no files of its own.
      lib->curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      lib->curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      lib->curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      lib->curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_trust);
      if (lib->curl_multi_add_handle(multi_, h) != CURLM_OK) {
        finish(*t, std::unexpected("HTTP client unavailable"));
        continue;
      }
      running_.emplace(h, std::move(t));
    }
  }

  // The head bound of exchanges that wait on a silent server, whose progress callback libcurl
  // would not call: they end as `send` ends them.
  void sweep_late_heads(Clock::time_point now) {
    for (auto& [h, t] : running_) {
      if (t->ex.head_done || t->ex.head_late || now - t->ex.start < t->ex.request->head_timeout) continue;
      t->ex.head_late = true;
      late_.push_back(h);
    }
    for (CURL* h : late_) end(h, CURLE_OPERATION_TIMEDOUT);
    late_.clear();
  }

  void reap() {
    int left = 0;
    while (CURLMsg* msg = lib->curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE) end(msg->easy_handle, msg->data.result);
  }

  void end(CURL* h, CURLcode rc) {
    auto it = running_.find(h);
    if (it == running_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running_.erase(it);
    lib->curl_multi_remove_handle(multi_, h);
    finish(*t, outcome(*t, rc));
  }

  CURLM* multi_;
  fsutil::Fd poller_;  // epoll: the sockets libcurl named, and `wake_`
  fsutil::Fd wake_;    // eventfd: a new exchange or the end
  std::optional<Clock::time_point> deadline_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  // Owned by the loop thread.
  std::map<CURL*, std::unique_ptr<Transfer>> running_;
  std::vector<CURL*> late_;
  std::jthread thread_;
};

}  // namespace

Result send(const Request& request) {
  Transfer t(request);
  if (auto ok = prepare(t); !ok) return std::unexpected(ok.error());
  CURLcode rc = lib->curl_easy_perform(t.curl.get());
  return outcome(t, rc);
}

void start(Request request, std::function<void(Result)> done) {
  auto t = std::make_unique<Transfer>(std::make_unique<Request>(std::move(request)));
  t->done = std::move(done);
  if (auto ok = prepare(*t); !ok) return finish(*t, std::unexpected(ok.error()));
  Loop* loop = Loop::next();
  if (!loop) return finish(*t, std::unexpected("HTTP client unavailable"));
  loop->add(std::move(t));
}

std::expected<std::string, std::string> base_url(const char* variable, std::string_view fallback) {
  std::string url(fallback);
  if (const char* value = std::getenv(variable); value && *value) {
    auto parts = parse_url(value);
    if (!parts || !loopback_host(parts->host) || parts->scheme != "https")
      return std::unexpected(std::string(variable) + " must point at this machine");
    url = value;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<std::int64_t> retry_after(std::string_view value, std::int64_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec == std::errc() && end == value.data() + value.size()) {
    std::int64_t at = 0;
    if (secs < 0 || __builtin_add_overflow(now, secs, &at)) return std::nullopt;
    return at;
  }
  if (!loaded()) return std::nullopt;
  std::string date(value);
  time_t at = lib->curl_getdate(date.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  return std::int64_t(at);
}

namespace testing {

void trust_ca(const std::string& pem) {
  std::lock_guard lock(EXTRA_MU);
  EXTRA_CAS.push_back(pem);
}

}  // namespace testing

}  // namespace http
