#pragma once

// Reads one access log line back into its fields, the way a log analyser would.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace troupe::testing {

/// The nine fields of a Combined Log Format line; quoted fields keep their escapes.
struct CombinedLine {
  std::string host, ident, user, time, request, status, bytes, referer, agent;
};

/// The fields of `line`; nothing when it is not of that form.
inline std::optional<CombinedLine> parseCombined(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  auto skipSpace = [&] {
    if (at >= line.size() || line[at] != ' ') return false;
    ++at;
    return true;
  };
  // bare, bare, bare, [bracketed], "quoted", bare, bare, "quoted", "quoted"
  const char shapes[] = "bbbtqbbqq";
  for (std::size_t f = 0; f < 9; ++f) {
    if (f > 0 && !skipSpace()) return std::nullopt;
    std::string field;
    char shape = shapes[f];
    if (shape == 'b') {
      while (at < line.size() && line[at] != ' ') field += line[at++];
      if (field.empty()) return std::nullopt;
    } else if (shape == 't') {
      if (at >= line.size() || line[at] != '[') return std::nullopt;
      std::size_t end = line.find(']', at);
      if (end == std::string_view::npos) return std::nullopt;
      field = std::string(line.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      if (at >= line.size() || line[at] != '"') return std::nullopt;
      ++at;
      while (at < line.size() && line[at] != '"') {
        if (line[at] == '\\' && at + 1 < line.size()) field += line[at++];
        field += line[at++];
      }
      if (at >= line.size()) return std::nullopt;
      ++at;
    }
    fields.push_back(std::move(field));
  }
  if (at != line.size()) return std::nullopt;
  return CombinedLine{fields[0], fields[1], fields[2], fields[3], fields[4],
                      fields[5], fields[6], fields[7], fields[8]};
}

}  // namespace troupe::testing
