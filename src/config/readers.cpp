/*
 * Picks a definition format from a file name and passes the text to that format's parser. formatOf
 * looks only at the path, never at the content, and its result is what parseCheck takes. The
 * one-argument parsers pass a null list, which turns the unknown-key warnings off.
 */
#include "config/readers.h"

#include <cctype>
#include <string>

namespace ostrell::config {

std::optional<Format> formatOf(std::string_view path) {
  // The folder part is cut off first, so the dot in "checks.d/disk" is not taken for an extension.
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

Result<std::unique_ptr<CheckConfig>> parseJSON(std::string_view content) { return parseJSON(content, nullptr); }
Result<std::unique_ptr<CheckConfig>> parseXML(std::string_view content) { return parseXML(content, nullptr); }
Result<std::unique_ptr<CheckConfig>> parseYAML(std::string_view content) { return parseYAML(content, nullptr); }

Result<std::unique_ptr<CheckConfig>> parseCheck(Format f, std::string_view content, std::vector<std::string>* unknown) {
  switch (f) {
    case Format::JSON:
      return parseJSON(content, unknown);
    case Format::XML:
      return parseXML(content, unknown);
    case Format::YAML:
      return parseYAML(content, unknown);
  }
  // Reached only when f holds a value outside the enumerators.
  return fail("unknown check definition format");
}

}  // namespace ostrell::config
