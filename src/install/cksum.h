#pragma once
// Content comparison by BLAKE2b-512 digest. Used by installation to decide
// whether a file on disk must be rewritten.

#include <array>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrell::install {

// Something whose content can be digested.
class CkSumable {
 public:
  virtual ~CkSumable() = default;
  virtual Result<std::string> GetFileBytes() const = 0;
  // A path for display; may be empty.
  virtual std::string GetFilePath() const = 0;
};

// Bytes held in memory (the built-in unit files).
class CksumFile : public CkSumable {
 public:
  explicit CksumFile(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::string> GetFileBytes() const override { return bytes_; }
  std::string GetFilePath() const override { return {}; }

 private:
  std::string bytes_;
};

// A file named by a path, canonicalised (tilde, absolute, cleaned) before reading.
class CksumFilePath : public CkSumable {
 public:
  explicit CksumFilePath(std::string path) : path_(std::move(path)) {}
  Result<std::string> GetFileBytes() const override;
  // The canonical path, or the path unchanged when it cannot be canonicalised.
  std::string GetFilePath() const override;

 private:
  std::string path_;
};

struct ckSum {
  std::string FilePath;
  std::array<unsigned char, 64> CheckSum{};
};

// The unkeyed BLAKE2b-512 digest of the input's bytes.
Result<ckSum> digest(const CkSumable& in);

// Whether every input has the same content; fewer than two inputs are equal.
// Digests all inputs concurrently, one thread each; any read or digest
// failure returns the collected errors and no verdict.
Result<bool> fileCompare(const std::vector<const CkSumable*>& inputs);

}  // namespace ostrell::install
