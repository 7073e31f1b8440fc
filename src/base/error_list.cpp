/*
 * Collects errors under a mutex that each accessor takes for itself. Readers get copies, so later
 * additions do not change them.
 */
#include "base/error_list.h"

namespace ostrell {

void ErrorList::add(Error e) {
  std::lock_guard lk(mu_);
  errs_.push_back(std::move(e));
}

bool ErrorList::empty() const {
  std::lock_guard lk(mu_);
  return errs_.empty();
}

size_t ErrorList::size() const {
  std::lock_guard lk(mu_);
  return errs_.size();
}

std::string ErrorList::text() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i) out += '\n';
    out += errs_[i].msg;
  }
  return out;
}

std::vector<Error> ErrorList::errors() const {
  std::lock_guard lk(mu_);
  return errs_;
}

Result<> ErrorList::toError() const {
  // Success only when nothing was added; otherwise the messages become one untagged error, one per
  // line, without their codes.
  if (empty()) return {};
  return fail(text());
}

}  // namespace ostrell
