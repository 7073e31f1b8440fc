#include "deliver/lane_picker.h"

#include <algorithm>

namespace ostrell::deliver {

namespace {

// The least PUSH exchange (two round trips) at which a burst may overflow to
// further sessions.
constexpr std::chrono::duration<double, std::milli> kOverflowRoundTrip{4.0};
// How many sessions beyond `sessions` a burst may open at once. Each carries
// the burst's next overflowing lines too, so a burst pays a handshake per
// session rather than per line; past them a line goes on a session of its
// own.
constexpr size_t kMaxBurstLanes = 64;

}  // namespace

void Least::note(Ms took) {
  cur_ = cur_ ? std::min(*cur_, took) : took;
  if (++n_ < 32) return;
  est_ = cur_;
  cur_.reset();
  n_ = 0;
}

std::optional<Least::Ms> Least::value() const {
  if (est_ && cur_) return std::min(*est_, *cur_);
  return est_ ? est_ : cur_;
}

LanePicker::LanePicker(asio::any_io_executor ex, const Settings& settings)
    : ex_(std::move(ex)), settings_(settings), kept_(std::max<size_t>(settings.sessions, 1)) {
  for (size_t i = 0; i < kept_; ++i) lanes_.push_back(std::make_unique<Lane>(ex_));
}

Lane* LanePicker::pick(const std::string& key) {
  Lane* target = &laneFor(key);
  if (!keys_.contains(key) && overflows(*target)) target = burstLane();
  if (target && !key.empty()) {
    auto [it, added] = keys_.try_emplace(key, Bound{target, 0});
    ++it->second.waiting;
  }
  return target;
}

void LanePicker::answered(const std::string& key) {
  if (auto it = keys_.find(key); it != keys_.end() && --it->second.waiting == 0) keys_.erase(it);
}

// A steady flow stays on the kept lanes; those a burst opened end when it
// is over.
Lane& LanePicker::laneFor(std::string_view key) {
  if (auto it = keys_.find(key); it != keys_.end()) return *it->second.lane;
  for (size_t i = 0; i < kept_; ++i)
    if (lanes_[i]->session && lanes_[i]->load() == 0) return *lanes_[i];
  // Behind a single line in flight a line waits one exchange; a session of
  // its own costs a handshake on both ends, and at a host's few results a
  // minute it ends idle before it carries another. A fleet of such hosts
  // would otherwise open a session for every few results. A further kept
  // session opens once the open ones have lines queued (a high rate, a
  // burst).
  for (size_t i = 0; i < kept_; ++i)
    if (lanes_[i]->session && lanes_[i]->load() < 2) return *lanes_[i];
  for (size_t i = 0; i < kept_; ++i)
    if (!lanes_[i]->running) return *lanes_[i];
  Lane* best = lanes_.front().get();
  for (size_t i = 0; i < kept_; ++i)
    if (lanes_[i]->load() < best->load()) best = lanes_[i].get();
  return *best;
}

// Where a line goes that would wait too long on the kept lanes: an open
// burst session with nothing to do, else the burst lane with the fewest
// lines when waiting there is not too long as well, else a new burst lane
// while there may be more. Null: a session of the line's own.
Lane* LanePicker::burstLane() {
  Lane* best = nullptr;
  for (size_t i = kept_; i < lanes_.size(); ++i) {
    Lane* l = lanes_[i].get();
    if (l->session && l->load() == 0) return l;
    if (!best || l->load() < best->load()) best = l;
  }
  if (best && !overflows(*best)) return best;
  if (lanes_.size() - kept_ >= kMaxBurstLanes) return nullptr;
  lanes_.push_back(std::make_unique<Lane>(ex_));
  return lanes_.back().get();
}

// Whether a line that would join `lane` is sooner on a fresh session: only
// with a real round trip (on a near network the kept sessions keep up and a
// handshake is dearer than the wait) and when the lines ahead take longer
// than opening a session does.
bool LanePicker::overflows(const Lane& lane) const {
  const size_t ahead = lane.load();
  if (settings_.overflowAt == 0 || ahead < settings_.overflowAt) return false;
  if (settings_.overflowByCount) return true;
  const auto ex = exchangeTook_.value(), op = openTook_.value();
  if (!ex || !op || *ex < kOverflowRoundTrip) return false;
  return *ex * static_cast<double>(ahead) > *op;
}

}  // namespace ostrell::deliver
