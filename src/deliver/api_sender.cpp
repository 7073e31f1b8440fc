/*
 * Carries result lines to Icinga 2's API and turns each answer into a Delivery. `send` takes the
 * time stamp off a line, posts the body and maps the answer with `apiDelivery`. When the core
 * knows no such object and a Creation is set, it finds the object's name with `namedIn`, creates
 * it and posts the same body once more. `made_` outlasts the single call, so later results for
 * that object do not create it again. `sendAll` runs `send` line by line, each awaited before the
 * next.
 */
#include "deliver/api_sender.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

// See deliver/sender.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

std::string apiLine(int64_t made, std::string_view body) { return fmt::format("[{}] {}\n", made, body); }

std::string_view apiBody(std::string_view line) {
  if (line.starts_with('[')) {
    // The first "] " ends the stamp, which holds only a number, so a "] " inside the body stays.
    // For "[17] {}\n" `close` is 3, five characters go, and the loop below trims the rest to "{}".
    if (const size_t close = line.find("] "); close != std::string_view::npos) line.remove_prefix(close + 2);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

Delivery apiDelivery(const icinga::Answer& a, bool host) {
  Delivery d;
  d.session = a.endpoint;
  switch (a.outcome) {
    case icinga::Outcome::Delivered:
      d.fate = Fate::Delivered;
      return d;
    case icinga::Outcome::NoSuchObject:
      d.fate = Fate::Rejected;
      d.err = Error(host ? "rejected: no such host on the core" : "rejected: no such service on the core");
      return d;
    case icinga::Outcome::Refused:
    case icinga::Outcome::Invalid:
      d.fate = Fate::Refused;
      break;
    case icinga::Outcome::Failed:
      d.fate = Fate::Failed;
      break;
  }
  // An answer without text still gets a reason, the outcome's name.
  d.err = Error(a.text.empty() ? std::string(icinga::outcomeName(a.outcome)) : a.text);
  return d;
}

std::optional<Named> namedIn(std::string_view body) {
  // With exceptions off, malformed JSON comes back as a discarded value, not as a throw into the
  // coroutine.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Named n;
  if (auto s = j.find("service"); s != j.end() && s->is_string()) {
    const std::string& name = s->get_ref<const std::string&>();
    // Split at the first '!': "web!disk!root" gives host "web" and service "disk!root". A service
    // name without one yields nothing, even if the body also has a host.
    const size_t bang = name.find('!');
    if (bang == std::string::npos) return std::nullopt;
    n.object.host = name.substr(0, bang);
    n.object.service = name.substr(bang + 1);
    return n;
  }
  if (auto h = j.find("host"); h != j.end() && h->is_string()) {
    n.object.host = h->get<std::string>();
    n.host = true;
    return n;
  }
  return std::nullopt;
}

namespace {

// Keeps the fate and session from `apiDelivery` and replaces only the reason.
Delivery hiddenAfterCreation(const icinga::Answer& a, bool host) {
  Delivery d = apiDelivery(a, host);
  d.err = Error(fmt::format(
      "rejected: the {0} was created but the core still has no such {0} for the agent's API user (its permission "
      "filter may hide it)",
      host ? "host" : "service"));
  return d;
}

}  // namespace

ApiSender::ApiSender(asio::any_io_executor ex, Dest dest, const icinga::ClientSettings& s, log::Logger& log)
    : dest_(std::move(dest)), client_(std::make_shared<icinga::Client>(std::move(ex), s)), log_(log) {}

std::string ApiSender::server() const { return client_->current().text(); }

asio::awaitable<Delivery> ApiSender::send(std::string line) {
  std::shared_ptr<icinga::Client> client = client_;
  // A copy held across the awaits: `creating` may swap `creation_` meanwhile, and `attrs` below
  // points into this map.
  std::shared_ptr<const Creation> creation = creation_;
  std::string body(apiBody(line));
  // A host result names no service: "service" is absent from its body.
  const bool host = body.find("\"service\":") == std::string::npos;
  icinga::Answer a = co_await client->processCheckResultBody(body);
  if (a.outcome == icinga::Outcome::NoSuchObject && creation) {
    const std::optional<Named> named = namedIn(body);
    // `end()` stands for both an unreadable body and an unlisted name; either way the first answer
    // is reported as it came.
    const auto attrs = named ? creation->attrs.find(icinga::objectName(named->object)) : creation->attrs.end();
    const std::string name = named ? icinga::objectName(named->object) : std::string();
    if (attrs != creation->attrs.end() && made_.contains(name)) {
      co_return hiddenAfterCreation(a, host);
    } else if (attrs != creation->attrs.end()) {
      const icinga::Answer made = co_await client->create(named->object, creation->templates, attrs->second);
      if (!made.delivered()) {
        log_.debug("deliver.Api: {} did not create {} ({}): {}", made.endpoint, icinga::objectName(named->object),
                   made.status, made.text);
        // The road failed: the result waits and is tried again, creation
        // and all. The core refused: the result is dropped with its reason.
        Delivery d = apiDelivery(made, named->host);
        if (d.fate != Fate::Failed)
          d.err = Error(fmt::format("could not create the {} from template {}: {}", named->host ? "host" : "service",
                                    fmt::join(creation->templates, ", "), made.text));
        // The name is not in `made_` yet, so the next result for this object tries the creation
        // again.
        co_return d;
      }
      log_.info("deliver.Api: Created {} {} on {} from template {}.", named->host ? "host" : "service",
                icinga::objectName(named->object), made.endpoint, fmt::join(creation->templates, ", "));
      // Once: the core that made the object and still knows no such object
      // (the API user's filter hides it) would only be asked again and again.
      made_.insert(name);
      // The second answer replaces the first, so a refusal or a failed road here is logged and
      // returned below like any other.
      a = co_await client->processCheckResultBody(std::move(body));
      if (a.outcome == icinga::Outcome::NoSuchObject) co_return hiddenAfterCreation(a, host);
    }
  }
  if (!a.delivered())
    log_.debug("deliver.Api: {} answered {} ({}): {}", a.endpoint, icinga::outcomeName(a.outcome), a.status, a.text);
  co_return apiDelivery(a, host);
}

asio::awaitable<SentSeries> ApiSender::sendAll(std::vector<std::string> lines, std::function<bool()> stop) {
  SentSeries out;
  for (std::string& line : lines) {
    // Asked before each line, so a line already sent always has its Delivery in `out`. Lines after
    // a break have none: `sent` may be shorter than `lines`, and its entries match the first ones
    // in order.
    if (stop && stop()) break;
    out.sent.push_back(co_await send(std::move(line)));
    // Only a failed road ends the series; a refused or rejected line lets the next one go.
    if (out.sent.back().fate == Fate::Failed) break;
  }
  co_return out;
}

}  // namespace ostrell::deliver

#pragma GCC diagnostic pop
