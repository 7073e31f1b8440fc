#include "deliver/router.h"

#include <vector>

// See deliver/sender.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

Router::Router(asio::any_io_executor ex, log::Logger& log, Settings settings, ReplayTuning replay)
    : ex_(std::move(ex)), log_(log), settings_(std::move(settings)), replayTuning_(replay) {}

// A drain still on its way ends at its next step without asking for a sender.
Router::~Router() {
  if (replay_) replay_->stop();
}

void Router::configure(Settings settings) { settings_ = std::move(settings); }

void Router::useSpool(std::shared_ptr<deliver::Spool> sp) {
  if (spool_ == sp) return;
  if (replay_) replay_->stop();
  replay_.reset();
  spool_ = std::move(sp);
  if (spool_) replay_ = std::make_shared<Replay>(ex_, *this, spool_, log_, replayTuning_);
}

void Router::know(const Dest& d, const SessionKey& c) {
  if (replay_) replay_->know(d, c);
}

void Router::unclaimed() {
  if (replay_) replay_->unclaimed();
}

ReplayState Router::replayState(const Dest& d) const { return replay_ ? replay_->state(d) : ReplayState{}; }

void Router::stopReplay() {
  if (replay_) replay_->stop();
  if (spool_) spool_->stop();
}

bool Router::replayIdle() const { return !replay_ || replay_->idle(); }

Sender& Router::sender(const Dest& d, const SessionKey& c) {
  Entry& e = senders_[d];
  const bool same = e.sender && e.creds.psk == c.psk && e.creds.keylog == c.keylog && e.creds.pskOnly == c.pskOnly &&
                    e.settings == settings_;
  if (!same) {
    e.creds = c;
    e.settings = settings_;
    e.sender = std::make_unique<Sender>(ex_, d, c, settings_, log_);
  }
  return *e.sender;
}

namespace {

// Each line's key carries settings made afresh: the sender, with its
// kept-open connections, stays while they say the same.
bool sameApi(const std::shared_ptr<const icinga::ClientSettings>& a,
             const std::shared_ptr<const icinga::ClientSettings>& b) {
  if (a == b) return true;
  if (!a || !b || a->serverName != b->serverName || a->endpoints.size() != b->endpoints.size()) return false;
  for (size_t i = 0; i < a->endpoints.size(); ++i)
    if (a->endpoints[i].host != b->endpoints[i].host || a->endpoints[i].port != b->endpoints[i].port) return false;
  if (!a->tls || !b->tls) return a->tls == b->tls;
  const icinga::TlsSettings& x = *a->tls;
  const icinga::TlsSettings& y = *b->tls;
  return x.caPem == y.caPem && x.systemCA == y.systemCA && x.certPem == y.certPem && x.keyPem == y.keyPem &&
         x.user == y.user && x.password == y.password && a->limits.connect == b->limits.connect &&
         a->limits.whole == b->limits.whole && a->limits.maxBody == b->limits.maxBody &&
         a->limits.perHost == b->limits.perHost;
}

}  // namespace

ApiSender& Router::apiSender(const Dest& d, const SessionKey& c) {
  ApiEntry& e = apiSenders_[d];
  if (!e.sender || !sameApi(e.settings, c.api)) {
    e.settings = c.api;
    e.sender = std::make_unique<ApiSender>(ex_, d, c.api ? *c.api : icinga::ClientSettings{}, log_);
  }
  auto made = creations_.find(d);
  e.sender->creating(made != creations_.end() ? made->second : nullptr);
  return *e.sender;
}

void Router::creating(const Dest& d, std::shared_ptr<const Creation> c) {
  if (c)
    creations_[d] = std::move(c);
  else
    creations_.erase(d);
}

asio::awaitable<SentSeries> Router::sendAll(Dest d, SessionKey c, std::vector<std::string> lines,
                                            std::function<bool()> stop) {
  if (d.api()) co_return co_await apiSender(d, c).sendAll(std::move(lines), std::move(stop));
  co_return co_await sender(d, c).sendAll(std::move(lines), std::move(stop));
}

std::string Router::serverInUse(const Dest& d) const {
  if (d.api()) {
    if (auto it = apiSenders_.find(d); it != apiSenders_.end() && it->second.sender) return it->second.sender->server();
  }
  if (auto it = senders_.find(d); it != senders_.end() && it->second.sender) return it->second.sender->server();
  return d.firstServer();
}

asio::awaitable<Delivery> Router::deliver(Dest d, SessionKey c, std::string line, std::string key) {
  if (key.empty()) co_return co_await route(std::move(d), std::move(c), std::move(line), std::move(key));
  auto flight = std::make_pair(d, key);
  for (auto it = inFlight_.find(flight); it != inFlight_.end(); it = inFlight_.find(flight)) {
    std::shared_ptr<WaitGroup> earlier = it->second;
    co_await earlier->wait();
  }
  auto mine = std::make_shared<WaitGroup>(ex_);
  mine->add();
  inFlight_.emplace(flight, mine);
  // Released however the line ends, so a later line never waits for ever.
  struct Landed {
    Router* router;
    std::pair<Dest, std::string> flight;
    std::shared_ptr<WaitGroup> wg;
    ~Landed() {
      router->inFlight_.erase(flight);
      wg->done();
    }
  } landed{this, std::move(flight), mine};
  co_return co_await route(std::move(d), std::move(c), std::move(line), std::move(key));
}

asio::awaitable<Delivery> Router::route(Dest d, SessionKey c, std::string line, std::string key) {
  // The spool and the sender may be replaced while the line is on its way;
  // each is looked up again after a wait.
  if (spool_) {
    if (int64_t waiting = spool_->queued(d); waiting > 0) {
      Delivery r;
      r.untried = true;
      r.behind = waiting;
      Result<> added = spool_->add(d, std::move(line));
      r.fate = added ? Fate::QueuedBehind : Fate::Lost;
      if (!added) r.err = std::move(added.error());
      replay_->queued(d, c, false);
      co_return r;
    }
  }
  // Not one conditional expression: g++ 12 destroys the result of a
  // co_await in one of its arms twice.
  Delivery r;
  if (d.api())
    r = co_await apiSender(d, c).send(line);
  else
    r = co_await sender(d, c).send(line, std::move(key));
  if (r.fate != Fate::Failed) co_return r;
  r.fate = Fate::Lost;
  // The spool logs a line it could not store; the line's grounds stay its
  // session's failure.
  if (spool_ && spool_->add(d, std::move(line))) {
    r.fate = Fate::Queued;
    replay_->queued(d, c, true);
  }
  co_return r;
}

asio::awaitable<void> Router::close() {
  // Senders whose settings changed were dropped as they were replaced; the
  // ones left may hold kept-open sessions.
  std::vector<Sender*> open;
  for (auto& [d, e] : senders_) open.push_back(e.sender.get());
  for (Sender* s : open) co_await s->close();
}

}  // namespace ostrell::deliver

#pragma GCC diagnostic pop
