/*
 * Runs HTTPS requests as coroutines over libcurl's multi-socket interface. send() sets up a
 * Transfer, adds it to the multi handle and waits; libcurl asks for socket and timer waits through
 * onSocket() and onTimer(), their handlers re-enter libcurl through act(), and finish() wakes the
 * coroutines whose requests have ended. The client and its Transfers share Impl, so the multi
 * handle lasts until the last of them is gone. Pending waits hold Impl weakly and do not prolong
 * its life.
 */
#include "icinga/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/loop.h"

namespace ostrell::icinga {

namespace {

void globalInit() {
  static std::once_flag once;
  // libcurl's global setup is per process, so further clients must not repeat it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's watch of one socket: what it waits for and the loop's waits on
// it. The descriptor is libcurl's: released, never closed, when libcurl
// says it is done with it.
struct Watch {
  Watch(const asio::any_io_executor& ex, curl_socket_t fd) : sd(ex, fd), fd(fd) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  // The last CURL_POLL_ value from libcurl, tested as bits: CURL_POLL_INOUT (3) is CURL_POLL_IN
  // (1) and CURL_POLL_OUT (2) together.
  int what = 0;
  // True while a handler for this direction is waiting or posted; arm() then starts no second one.
  // `writing` is its twin.
  bool reading = false;
  bool writing = false;
  // Handlers share ownership of the Watch and can run after drop(). This flag stops them from
  // using a descriptor number that libcurl may have closed and the system given out again.
  bool gone = false;

  void drop() {
    gone = true;
    asio::error_code ignored;
    sd.cancel(ignored);
    (void)sd.release();
  }
};

}  // namespace

// One request in flight: its easy handle, what it sends and what came back.
// Owned by the request's coroutine frame; the client finds it through the
// handle's private pointer while it is in the multi handle.
struct Transfer {
  std::shared_ptr<HttpClient::Impl> client;  // the multi handle outlives its easy handles
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  std::shared_ptr<const TlsSettings> tls;  // its blobs are not copied by libcurl
  std::string body;
  std::string answer;
  size_t maxBody = 0;
  bool tooLong = false;
  // True while the handle is in the multi handle and counted in `inFlight`. finish() clears it, so
  // the destructor neither removes nor counts the request a second time.
  bool added = false;
  bool done = false;
  CURLcode code = CURLE_OK;
  // libcurl writes here for as long as the easy handle exists, so the buffer has to live beside
  // it.
  char errbuf[CURL_ERROR_SIZE] = {};
  Wakeup wake;

  explicit Transfer(const asio::any_io_executor& ex) : wake(ex) {}
  ~Transfer();
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  // The parameter `ex` is already moved from when `timer` is built, hence `this->ex`; the member
  // must stay declared before `timer`.
  Impl(asio::any_io_executor ex, HttpLimits l) : ex(std::move(ex)), limits(l), timer(this->ex) {}
  ~Impl() {
    // Watches let go of their descriptors before curl_multi_cleanup() closes the cached
    // connections, so the reactor holds no closed socket.
    for (auto& [fd, w] : watches) w->drop();
    watches.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  asio::any_io_executor ex;
  HttpLimits limits;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  size_t inFlight = 0;

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    // libcurl reports ended requests only through its message queue, so each entry into it is
    // followed by a look there.
    finish();
  }

  // Hands each finished request its result and wakes its coroutine.
  void finish() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode code = m->data.result;  // m is gone once the handle leaves
      // Only the multi handle lets go here; the easy handle stays with its Transfer, where send()
      // still reads the status from it.
      curl_multi_remove_handle(multi, m->easy_handle);
      if (!t) continue;
      t->added = false;
      t->done = true;
      t->code = code;
      --inFlight;
      // Comes last: the result must be in place before the coroutine looks, and the coroutine may
      // destroy the Transfer once it runs.
      t->wake.notify();
    }
  }

  // Waits for what libcurl wants on the socket. The reactor reports a
  // socket's readiness as it changes (edge-triggered), so readiness that
  // came while nobody waited is asked of the socket first, and acted on at
  // once.
  void arm(const std::shared_ptr<Watch>& w) {
    short want = 0;
    if ((w->what & CURL_POLL_IN) && !w->reading) want |= POLLIN;
    if ((w->what & CURL_POLL_OUT) && !w->writing) want |= POLLOUT;
    if (want == 0) return;
    pollfd p{w->fd, want, 0};
    const short ready = ::poll(&p, 1, 0) > 0 ? p.revents : 0;
    std::weak_ptr<Impl> self = weak_from_this();
    // Each direction gets its own wait, so a socket wanted for both has two handlers pending.
    for (const short dir : {short(POLLIN), short(POLLOUT)}) {
      if (!(want & dir)) continue;
      const bool in = dir == POLLIN;
      (in ? w->reading : w->writing) = true;
      auto ready_ = [self, w, in](const asio::error_code& ec) {
        (in ? w->reading : w->writing) = false;
        auto me = self.lock();
        // Between the wait and this handler the client may have gone, the socket been dropped, or
        // libcurl changed what it wants; readiness is then no longer its concern.
        if (!me || w->gone || ec == asio::error::operation_aborted || !(w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT)))
          return;
        me->act(w->fd, ec ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        // A wait fires once, so it is renewed here. act() may have dropped the watch through
        // onSocket(), which is why `gone` is read again.
        if (!w->gone) me->arm(w);
      };
      // poll() reports POLLERR and POLLHUP unasked, and either one wakes both directions so that
      // libcurl finds the error. The handler is posted, not called, because arm() may be running
      // inside a libcurl callback, from which libcurl must not be re-entered.
      if (ready & (dir | POLLERR | POLLHUP))
        asio::post(ex, [ready_] { ready_(asio::error_code()); });
      else
        w->sd.async_wait(in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                         ready_);
    }
  }

  // CURLMOPT_SOCKETFUNCTION: libcurl says what it waits for on a socket,
  // and (before it closes one) that it waits for nothing more.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* me = static_cast<Impl*>(userp);
    auto it = me->watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // The entry may be missing: ~HttpClient clears the map while libcurl still has its sockets
      // open.
      if (it != me->watches.end()) {
        it->second->drop();
        me->watches.erase(it);
      }
      return 0;
    }
    if (it == me->watches.end()) {
      auto w = std::make_shared<Watch>(me->ex, fd);
      it = me->watches.emplace(fd, std::move(w)).first;
    }
    // Stored before arm(), which reads it to choose the directions.
    it->second->what = what;
    me->arm(it->second);
    return 0;
  }

  // CURLMOPT_TIMERFUNCTION: when libcurl wants to be called for its
  // timeouts; never from inside this callback.
  static int onTimer(CURLM*, long ms, void* userp) {
    auto* me = static_cast<Impl*>(userp);
    // libcurl keeps one timeout per multi handle, so a new value replaces the old one.
    me->timer.cancel();
    // A negative value means no timer is wanted. 0 means at once, and still goes through
    // async_wait(), which does not run its handler within the call.
    if (ms < 0) return 0;
    me->timer.expires_after(std::chrono::milliseconds(ms));
    std::weak_ptr<Impl> self = me->weak_from_this();
    me->timer.async_wait([self](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto m = self.lock()) m->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
};

// Serves a finished request as well as a coroutine dropped midway. In the second case `added` is
// still set, so the handle leaves the multi handle and the count here. The lists are freed after
// the easy handle because libcurl uses them without copying.
Transfer::~Transfer() {
  if (easy) {
    if (added) {
      curl_multi_remove_handle(client->multi, easy);
      --client->inFlight;
    }
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
}

namespace {

size_t onWrite(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t bytes = size * n;
  // The limit is tested before appending: a body of exactly `maxBody` bytes passes, one byte more
  // ends the request. `tooLong` lets send() tell this from other write errors.
  if (t->answer.size() + bytes > t->maxBody) {
    t->tooLong = true;
    return 0;  // fails the request with CURLE_WRITE_ERROR
  }
  t->answer.append(data, bytes);
  return bytes;
}

// Every socket of the agent is close-on-exec, so no check inherits one.
curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* a) {
  // The flag is set in the same call that makes the socket, which leaves no gap for a fork in
  // another thread. A failure's -1 is libcurl's CURL_SOCKET_BAD.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The curl_blob itself may be a local, but the string it points to must outlive the easy handle.
curl_blob blob(const std::string& s) { return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_NOCOPY}; }

// Brackets keep an IPv6 address's colons apart from the port's: "::1" becomes "[::1]".
std::string hostPart(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

Error curlError(const std::string& where, CURLcode code, const char* detail) {
  std::string text = fmt::format("{}: {}", where, curl_easy_strerror(code));
  if (detail && *detail) {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.remove_suffix(1);
    text += fmt::format(": {}", d);
  }
  return Error(std::move(text), kHttpTag, static_cast<int>(code));
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor ex, HttpLimits limits)
    : impl_(std::make_shared<Impl>(std::move(ex), limits)) {
  globalInit();
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  // A raw pointer is enough, since Impl owns the multi handle and cleans it up in its own
  // destructor.
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, limits.perHost);
  // With the default `perHost` of 4 the cache holds up to 32 connections over all hosts.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, limits.perHost * 8);
}

HttpClient::~HttpClient() {
  // Requests still in flight keep the multi handle; its watches end now.
  for (auto& [fd, w] : impl_->watches) w->drop();
  impl_->watches.clear();
  impl_->timer.cancel();
}

size_t HttpClient::inFlight() const { return impl_->inFlight; }
size_t HttpClient::socketsWatched() const { return impl_->watches.size(); }

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest req) {
  const std::string name = req.serverName.empty() ? req.host : req.serverName;
  // Error texts name the host dialled, while the URL below carries the name the certificate is
  // checked against.
  const std::string where = fmt::format("https://{}:{}", hostPart(req.host), req.port);
  const std::string url = fmt::format("https://{}:{}{}", hostPart(name), req.port, req.path);

  auto t = std::make_unique<Transfer>(impl_->ex);
  t->client = impl_;
  t->tls = req.tls;
  t->body = std::move(req.body);
  t->maxBody = impl_->limits.maxBody;
  t->easy = curl_easy_init();
  if (!t->easy) co_return fail(Error(where + ": cannot make a request handle", kHttpTag, CURLE_OUT_OF_MEMORY));
  CURL* e = t->easy;
  // finish() gets back from the easy handle to its Transfer through this pointer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is handed back as its 3xx status, so body and credentials go to no other place.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->limits.connect.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->limits.whole.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Sets the lowest version allowed; TLS 1.3 can still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // With `serverName` "node1", host "m1" and port 5665 the entry is "node1:5665:m1:5665": the URL,
  // and with it the certificate check, keeps node1 while the connection goes to m1.
  if (!req.serverName.empty() && req.serverName != req.host) {
    t->connectTo = curl_slist_append(
        nullptr, fmt::format("{}:{}:{}:{}", hostPart(req.serverName), req.port, hostPart(req.host), req.port).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
  }
  if (const TlsSettings* tls = t->tls.get()) {
    // libcurl begins with the CA locations set when it was built; unless cleared, they could be
    // trusted beside `caPem`.
    if (!tls->systemCA) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_blob ca = blob(tls->caPem);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    // The certificate comes first: when one is set, user and password are not sent.
    if (!tls->certPem.empty()) {
      curl_blob crt = blob(tls->certPem), key = blob(tls->keyPem);
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &crt);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!tls->user.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(e, CURLOPT_USERNAME, tls->user.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, tls->password.c_str());
    }
  }
  t->headers = curl_slist_append(t->headers, "Accept: application/json");
  // A POST without a body needs this branch too, as setting the post fields is what makes libcurl
  // send a POST.
  if (!t->body.empty() || req.method != "GET") {
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    // libcurl keeps this pointer without copying the text, which is why the body lives in the
    // Transfer and not in a local.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // No "Expect: 100-continue" round trip for a body of any size.
    t->headers = curl_slist_append(t->headers, "Expect:");
  }
  // Replaces only the method word; a PUT still sends its body through the post fields.
  if (req.method != "GET" && req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  // Adding only makes libcurl ask for a timeout; the work starts when the loop runs that timer. On
  // failure `added` is still false, so the destructor leaves the multi handle and the count alone.
  if (CURLMcode mc = curl_multi_add_handle(impl_->multi, e); mc != CURLM_OK)
    co_return fail(Error(fmt::format("{}: {}", where, curl_multi_strerror(mc)), kHttpTag, CURLE_FAILED_INIT));
  t->added = true;
  ++impl_->inFlight;
  while (!t->done) co_await t->wake.wait();

  // This covers the transfer alone: a 404 or 500 that arrived whole is a response, left for the
  // caller to judge.
  if (t->code != CURLE_OK) {
    if (t->tooLong)
      co_return fail(Error(fmt::format("{}: the answer is longer than {} bytes", where, impl_->limits.maxBody),
                           kHttpTag, CURLE_WRITE_ERROR));
    co_return fail(curlError(where, t->code, t->errbuf));
  }
  HttpResponse r;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(t->answer);
  co_return r;
}

// The tag is compared as well, because another module's error may use the same number.
bool isCurlError(const Error& e, int code) { return e.tag == kHttpTag && e.code == code; }

}  // namespace ostrell::icinga
