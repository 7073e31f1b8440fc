#pragma once
// The sender of an Icinga 2 destination (Dest::api): the same road as the
// NSCA-NG sender (deliver/sender.h) for the router and the replay, over the
// API client (icinga/client.h), which keeps its connections open and fails
// over between the endpoints. A line is "[made] BODY\n": the body of
// process-check-result as it was made, so a result that waited in the spool
// carries its own run times and ttl, behind the time stamp the spool keeps
// it by. The lines of one key keep their order because the router hands
// them over one after another. Loop thread only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deliver/delivery.h"
#include "deliver/destination.h"
#include "deliver/sender.h"
#include "icinga/answer.h"
#include "icinga/client.h"
#include "log/logger.h"

namespace ostrell::deliver {

// `CreateMissing`: what a result for an object the core does not know
// creates it from, per object name ("HOST!SERVICE", or the host's name):
// the site's template and the attributes `ostrell export` declares for the
// check. A name not listed (a check the configuration no longer has) is
// not created.
struct Creation {
  std::vector<std::string> templates;
  std::map<std::string, nlohmann::json> attrs;
  bool operator==(const Creation&) const = default;
};

class ApiSender {
 public:
  ApiSender(asio::any_io_executor ex, Dest dest, const icinga::ClientSettings& s, log::Logger& log);
  ApiSender(const ApiSender&) = delete;
  ApiSender& operator=(const ApiSender&) = delete;

  const Dest& dest() const { return dest_; }
  // The endpoint that takes the results now ("https://host:port").
  std::string server() const;

  // Null: an unknown object's result is rejected; else it is created and
  // the result sent again, once.
  void creating(std::shared_ptr<const Creation> c) { creation_ = std::move(c); }

  asio::awaitable<Delivery> send(std::string line);
  // In order until one fails the road or `stop()` says so.
  asio::awaitable<SentSeries> sendAll(std::vector<std::string> lines, std::function<bool()> stop);

 private:
  Dest dest_;
  // Shared with the calls on their way, so a sender replaced by a reload
  // meanwhile leaves them a client to finish on.
  std::shared_ptr<icinga::Client> client_;
  log::Logger& log_;
  std::shared_ptr<const Creation> creation_;
  // The objects this sender created: a result still without its object
  // afterwards is rejected at once, never a creation again.
  std::set<std::string> made_;
};

// The object a body of process-check-result names ("HOST!SERVICE", or the
// host's name), and whether it is a host; nothing for a body that is not one.
struct Named {
  icinga::CheckResult object;  // host and service only
  bool host = false;
};
std::optional<Named> namedIn(std::string_view body);

// "[made] BODY\n" for a body of process-check-result made at `made`.
std::string apiLine(int64_t made, std::string_view body);
// The body of such a line.
std::string_view apiBody(std::string_view line);
// What an answer of the core makes of a line: delivered; rejected (no such
// service, or host with `host`); refused (the credentials, a call the core
// turned down: sending it again cannot help); or failed (the road).
Delivery apiDelivery(const icinga::Answer& a, bool host = false);

}  // namespace ostrell::deliver
