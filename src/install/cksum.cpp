/*
 * Decides whether inputs hold the same bytes by comparing their digests instead of their contents.
 * fileCompare runs digest for each input on a thread of its own, and digest obtains the bytes and
 * the display path through the CkSumable interface. The verdict is formed only after every thread
 * has delivered its result.
 */
#include "install/cksum.h"

#include <openssl/evp.h>

#include <future>

#include "base/error_list.h"
#include "base/paths.h"

namespace ostrell::install {

Result<std::string> CksumFilePath::GetFileBytes() const {
  auto p = paths::canonicalise(path_);
  if (!p) return fail(p.error());
  return paths::readFile(*p);
}

std::string CksumFilePath::GetFilePath() const {
  auto p = paths::canonicalise(path_);
  return p ? *p : path_;
}

Result<ckSum> digest(const CkSumable& in) {
  auto bytes = in.GetFileBytes();
  if (!bytes) return fail(bytes.error());
  ckSum out;
  out.FilePath = in.GetFilePath();
  unsigned int len = 0;
  // The reported length must equal the 64 bytes of CheckSum, so a digest of another size becomes
  // an error.
  if (EVP_Digest(bytes->data(), bytes->size(), out.CheckSum.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
      len != out.CheckSum.size()) {
    std::string what = out.FilePath.empty() ? std::string("built-in content") : out.FilePath;
    return fail("blake2b-512 digest of " + what + " failed");
  }
  return out;
}

Result<bool> fileCompare(const std::vector<const CkSumable*>& inputs) {
  if (inputs.size() < 2) return true;
  std::vector<std::future<Result<ckSum>>> tasks;
  tasks.reserve(inputs.size());
  try {
    for (const CkSumable* in : inputs)
      tasks.push_back(std::async(std::launch::async, [in]() -> Result<ckSum> { return digest(*in); }));
  } catch (const std::exception& e) {
    // Threads already started are joined by their futures' destructors.
    return fail(std::string("start digest thread: ") + e.what());
  }
  std::vector<Result<ckSum>> results;
  results.reserve(tasks.size());
  for (auto& t : tasks) results.push_back(t.get());

  ErrorList errs;
  for (const auto& r : results)
    if (!r) errs.add(r.error());
  if (auto all = errs.toError(); !all) return fail(all.error());

  // Dereferencing is valid because a failed result has returned above. Comparing with the first
  // digest is enough: for A, A, B the loop returns false at i = 2.
  for (size_t i = 1; i < results.size(); ++i)
    if (results[i]->CheckSum != results[0]->CheckSum) return false;
  return true;
}

}  // namespace ostrell::install
