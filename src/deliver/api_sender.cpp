#include "deliver/api_sender.h"

#include <fmt/format.h>

#include <utility>

// See deliver/sender.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

std::string apiLine(int64_t made, std::string_view body) { return fmt::format("[{}] {}\n", made, body); }

std::string_view apiBody(std::string_view line) {
  if (line.starts_with('[')) {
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
  d.err = Error(a.text.empty() ? std::string(icinga::outcomeName(a.outcome)) : a.text);
  return d;
}

ApiSender::ApiSender(asio::any_io_executor ex, Dest dest, const icinga::ClientSettings& s, log::Logger& log)
    : dest_(std::move(dest)), client_(std::make_shared<icinga::Client>(std::move(ex), s)), log_(log) {}

std::string ApiSender::server() const { return client_->current().text(); }

asio::awaitable<Delivery> ApiSender::send(std::string line) {
  std::shared_ptr<icinga::Client> client = client_;
  std::string body(apiBody(line));
  // A host result names no service: "service" is absent from its body.
  const bool host = body.find("\"service\":") == std::string::npos;
  const icinga::Answer a = co_await client->processCheckResultBody(std::move(body));
  if (!a.delivered())
    log_.debug("deliver.Api: {} answered {} ({}): {}", a.endpoint, icinga::outcomeName(a.outcome), a.status, a.text);
  co_return apiDelivery(a, host);
}

asio::awaitable<SentSeries> ApiSender::sendAll(std::vector<std::string> lines, std::function<bool()> stop) {
  SentSeries out;
  for (std::string& line : lines) {
    if (stop && stop()) break;
    out.sent.push_back(co_await send(std::move(line)));
    if (out.sent.back().fate == Fate::Failed) break;
  }
  co_return out;
}

}  // namespace ostrell::deliver

#pragma GCC diagnostic pop
