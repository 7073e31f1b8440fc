file(WRITE ${OUT_H} "#pragma once\n#include <optional>\n#include <string_view>\n#include <vector>\n"
  "std::optional<std::string_view> ${NAME}(std::string_view path);\n"
  "std::vector<std::string_view> ${NAME}_list(std::string_view dir);\n")
set(body "#include \"${NAME}.h\"\n#include <algorithm>\n#include <array>\n#include <utility>\nnamespace {\n")
set(table "")
set(i 0)
foreach(f ${FILES})
  file(READ ${ROOT}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," arr "${hex}")
  string(APPEND body "constexpr char f${i}[] = {${arr} 0};\n")
  string(APPEND table "  std::pair<std::string_view, std::string_view>{\"${f}\", std::string_view(f${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "constexpr std::array files{\n${table}};\n}\n"
  "std::optional<std::string_view> ${NAME}(std::string_view path) {\n"
  "  for (const auto& [p, c] : files) if (p == path) return c;\n  return std::nullopt;\n}\n"
  "std::vector<std::string_view> ${NAME}_list(std::string_view dir) {\n"
  "  std::vector<std::string_view> out;\n"
  "  for (const auto& [p, c] : files) {\n"
  "    if (p.size() > dir.size() && p.substr(0, dir.size()) == dir && p[dir.size()] == '/' &&\n"
  "        p.substr(dir.size() + 1).find('/') == std::string_view::npos)\n"
  "      out.push_back(p.substr(dir.size() + 1));\n  }\n"
  "  std::sort(out.begin(), out.end());\n  return out;\n}\n")
file(WRITE ${OUT_CPP} "${body}")
