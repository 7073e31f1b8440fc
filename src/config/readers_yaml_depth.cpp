#include "config/readers_yaml_depth.h"

#include <fmt/format.h>
#include <yaml.h>

namespace ostrell::config {

namespace {

// Owns a libyaml parser for the length of one walk.
class Parser {
 public:
  explicit Parser(std::string_view doc) : ok_(yaml_parser_initialize(&p_) != 0) {
    if (ok_) yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  // The next event's type and start, or false at a syntax error.
  bool next(yaml_event_type_t& type, yaml_mark_t& mark) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p_, &ev)) return false;
    type = ev.type;
    mark = ev.start_mark;
    yaml_event_delete(&ev);
    return true;
  }

 private:
  yaml_parser_t p_{};
  bool ok_;
};

}  // namespace

Result<> checkYAMLDepth(std::string_view doc) {
  Parser p(doc);
  if (!p.ok()) return fail("yaml: cannot start the nesting check: out of memory");
  int depth = 0;
  yaml_event_type_t type;
  yaml_mark_t mark;
  // Every event consumes input, so the walk ends at the end of the text at
  // the latest.
  while (p.next(type, mark)) {
    switch (type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++depth > kMaxYAMLDepth)
          return fail(fmt::format("yaml: line {}, column {}: nesting deeper than {} levels", mark.line + 1,
                                  mark.column + 1, kMaxYAMLDepth));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        return {};  // only the first document is read
      default:
        break;
    }
  }
  return {};
}

}  // namespace ostrell::config
