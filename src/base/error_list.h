#pragma once
// Several errors gathered into one. Safe for appends from several threads;
// its text is the texts of its errors joined by a line feed, in the order added.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrell {

class ErrorList {
 public:
  void add(Error e);
  void add(const Result<>& r) {
    if (!r) add(r.error());
  }
  bool empty() const;
  size_t size() const;
  std::string text() const;
  std::vector<Error> errors() const;
  // Success when empty, else one error whose text is text().
  Result<> toError() const;

 private:
  mutable std::mutex mu_;
  std::vector<Error> errs_;  // guarded by mu_
};

}  // namespace ostrell
