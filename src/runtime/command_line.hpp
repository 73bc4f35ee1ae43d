#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace troupe::runtime {

/// One command-line option: how it is spelled, the values it takes, how it stores them and
/// what --help says about it. The runtime and the application each describe theirs this way
/// and the process entry takes them all out of the command line in one pass.
struct OptionEntry {
  std::string_view name;     // "--threads"
  std::string_view alias;    // a short spelling such as "-h", or empty
  std::string_view values;   // the value names, one word per value ("N", "CERT KEY"); empty
                             // for a flag
  std::string_view accepts;  // what a value may be, for error lines ("a whole number from 1
                             // to 1024"); empty for a flag
  std::string_view help;     // the --help description; "\n" starts a further line
  // Stores the values (as many as `values` names); false when they are not acceptable.
  std::function<bool(std::span<const std::string> values)> take;

  /// How many values follow the option.
  std::size_t valueCount() const;
};

/// Removes every option of `entries` from `args` wherever it stands (element 0, the program
/// name, stays) and hands each its values. A one-value option is written "--name value" or
/// "--name=value". Returns one line per option whose value is missing or not acceptable.
std::vector<std::string> takeOptions(std::vector<std::string>& args,
                                     std::span<const OptionEntry> entries);

/// Reads `text` as a decimal whole number from `min` to `max`; nothing when it is not wholly
/// one (no sign, no spaces) or lies outside.
std::optional<std::uint64_t> readWholeNumber(std::string_view text, std::uint64_t min,
                                             std::uint64_t max);

/// The options section of --help: one entry per option, descriptions aligned in one column.
std::string describeOptions(std::span<const OptionEntry> entries);

}  // namespace troupe::runtime
