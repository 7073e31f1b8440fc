#pragma once
// The argv/envp form of a list of strings, for tests that start programs
// themselves. The strings must outlive the returned pointers.

#include <string>
#include <vector>

namespace ostrell::testing {

inline std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace ostrell::testing
