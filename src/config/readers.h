#pragma once
// Readers of check definition files. Each fills a fresh CheckConfig from one
// document; unknown keys are ignored (and said, when asked). A document that is only a null value
// yields no record (nullptr) and no error. Errors carry the reader's line and
// column where it gives them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/check_config.h"

namespace ostrell::config {

enum class Format { JSON, XML, YAML };

// The format of a file by its extension (".json", ".xml", ".yaml", ".yml",
// compared without regard to case); none for anything else.
std::optional<Format> formatOf(std::string_view path);

// With `unknown`, a definition that loads appends one warning per key that
// no field reads, with its line and column and the nearest known key
// ("line 4, column 3: unknown key 'dealy'; did you mean 'delay'?").
Result<std::unique_ptr<CheckConfig>> parseJSON(std::string_view content, std::vector<std::string>* unknown);
Result<std::unique_ptr<CheckConfig>> parseXML(std::string_view content, std::vector<std::string>* unknown);
Result<std::unique_ptr<CheckConfig>> parseYAML(std::string_view content, std::vector<std::string>* unknown);
Result<std::unique_ptr<CheckConfig>> parseJSON(std::string_view content);
Result<std::unique_ptr<CheckConfig>> parseXML(std::string_view content);
Result<std::unique_ptr<CheckConfig>> parseYAML(std::string_view content);
Result<std::unique_ptr<CheckConfig>> parseCheck(Format f, std::string_view content,
                                                std::vector<std::string>* unknown = nullptr);

}  // namespace ostrell::config
