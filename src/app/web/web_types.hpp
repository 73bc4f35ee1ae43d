#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace troupe::app::web {

/// The content types the web handler gives files by their ending: its own table of the common
/// web formats first, then a system list in the mime.types format for the endings that table
/// lacks, then the operator's own over both. Built once at start-up, immutable and shared.
class WebTypes {
 public:
  /// One `--type` entry: an ending without its dot, lower case, and the type sent for it.
  using Override = std::pair<std::string, std::string>;

  /// The built-in table, then the entries of `mimeTypes` (the text of a mime.types file; text
  /// types get "; charset=utf-8") for endings it does not hold, then `overrides` over both.
  WebTypes(std::string_view mimeTypes, std::span<const Override> overrides);

  /// The same, with the system's list read from `mimeTypesPath`; without it when unreadable.
  static std::shared_ptr<const WebTypes> load(const std::string& mimeTypesPath,
                                              std::span<const Override> overrides);

  /// The type for a file named `name`, by what follows its last dot in any letter case;
  /// application/octet-stream when that ending is unknown or there is none.
  std::string_view typeFor(std::string_view name) const;

  /// Reads a `--type` value "EXT=TYPE" (EXT with or without its dot); nothing when EXT is
  /// empty or holds "/" or ".", or TYPE is empty or holds a control byte.
  static std::optional<Override> parseOverride(std::string_view text);

  /// Whether a body of `type` is text that compresses well: text/*, JavaScript, JSON, XML and
  /// their +json and +xml kin (SVG among them).
  static bool compressible(std::string_view type);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> byEnding_;
};

}  // namespace troupe::app::web
