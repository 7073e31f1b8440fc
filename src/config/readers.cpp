#include "config/readers.h"

#include <cctype>
#include <string>

namespace ostrell::config {

std::optional<Format> formatOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext;
  for (char c : base.substr(dot + 1)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "json") return Format::JSON;
  if (ext == "xml") return Format::XML;
  if (ext == "yaml" || ext == "yml") return Format::YAML;
  return std::nullopt;
}

Result<std::unique_ptr<CheckConfig>> parseCheck(Format f, std::string_view content) {
  switch (f) {
    case Format::JSON:
      return parseJSON(content);
    case Format::XML:
      return parseXML(content);
    case Format::YAML:
      return parseYAML(content);
  }
  return fail("unknown check definition format");
}

}  // namespace ostrell::config
