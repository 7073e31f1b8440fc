/*
 * Creates a uniquely named directory with mkdtemp and removes it with its contents on destruction.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ostrell::testing {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in tmpl itself, so the real name is there only afterwards.
  if (::mkdtemp(tmpl.data()))
    path_ = tmpl;
  else
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string p = sub(name);
  // The temporary stream closes at the end of this statement, so even a read-only mode such as
  // 0400 can follow.
  std::ofstream(p) << content;
  ::chmod(p.c_str(), mode);
  return p;
}

}  // namespace ostrell::testing
