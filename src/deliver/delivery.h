#pragma once
// What became of one result line, and on what grounds: the one record of a
// line's fate. The sender fills it (delivered, refused, or its session
// failed), the router settles a failed line (queued in the spool, or lost),
// and the run, the status board and `--run` keep it as it is; the report
// only logs it. Plain data, copied freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrell::deliver {

enum class Fate {
  Delivered,     // the server answered OKAY to its PUSH
  Refused,       // the server answered FAIL: the line is at fault, sending it again cannot help; dropped
  Rejected,      // Icinga 2 knows no such service (or host): dropped, and the site may want to declare it
  Failed,        // its session failed: the sender's word, which the router settles as Queued or Lost
  Queued,        // its session failed and it waits in the spool
  QueuedBehind,  // earlier results wait for the destination: it waits behind them, untried
  Lost,          // its session failed and no spool took it, or the spool could not store it behind earlier ones
};

struct Delivery {
  Fate fate = Fate::Failed;
  // Why it was not delivered: the server's text for Refused, the session's
  // failure for Failed, Queued and Lost, the spool's for a line lost while
  // it was to queue behind earlier ones (`untried`).
  std::optional<Error> err;
  // No session could be had at all (connect, TLS handshake): `err` is that
  // failure, and the line never went out.
  bool noSession = false;
  // The line never went out: results waited for the destination in the
  // spool, and it joined them (QueuedBehind) or could not (Lost).
  bool untried = false;
  int64_t behind = 0;   // QueuedBehind: the results it waits behind
  std::string session;  // the id of the session that carried the line, when one did
  // KeepAlive zero: the QUIT ending the line's own session failed, or was
  // not acknowledged (endUnacknowledged). The line's fate stands all the same.
  std::optional<Error> endErr;

  bool delivered() const { return fate == Fate::Delivered; }
  // The server answered the QUIT with neither OKAY nor an error of its own.
  bool endUnacknowledged() const;
  // A session was tried and failed (a connect, the handshake, a reply), as
  // opposed to a line refused on its merits or one that never went out.
  bool sessionFailed() const {
    return !untried && (fate == Fate::Failed || fate == Fate::Queued || fate == Fate::Lost);
  }
};

// "delivered", "refused", "rejected", "queued" (also behind others), "lost"; "failed"
// for a line the router has not settled yet.
std::string_view fateText(Fate f);

}  // namespace ostrell::deliver
