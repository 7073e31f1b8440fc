/*
 * Gives a fate its word for output and tells an unacknowledged session end by its error's tag.
 */
#include "deliver/delivery.h"

#include "nsca/client.h"

namespace ostrell::deliver {

std::string_view fateText(Fate f) {
  switch (f) {
    case Fate::Delivered:
      return "delivered";
    case Fate::Refused:
      return "refused";
    case Fate::Rejected:
      return "rejected";
    case Fate::Queued:
    case Fate::QueuedBehind:
      return "queued";
    case Fate::Lost:
      return "lost";
    case Fate::Failed:
      // Leaves the switch for the return below, which also serves a value outside the enum.
      break;
  }
  return "failed";
}

bool Delivery::endUnacknowledged() const { return endErr && endErr->tag == nsca::kUnacknowledgedTag; }

}  // namespace ostrell::deliver
