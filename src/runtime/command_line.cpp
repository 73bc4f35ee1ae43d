/*
 * Takes options out of an argument list and lays out their help text, both driven by the same
 * table of entries. takeOptions walks the words once: find matches each to an entry, the entry's
 * value names tell how many words follow, and its take callback judges and stores them. Words that
 * match no entry are kept in their order, and failures are returned as text while the walk goes on
 * where it can.
 */
#include "runtime/command_line.hpp"

#include <algorithm>
#include <charconv>

namespace troupe::runtime {

namespace {

// Where a description starts in --help: after the widest spelling this program has and a gap.
constexpr std::size_t kHelpColumn = 22;

std::string spelling(const OptionEntry& entry) {
  std::string text = "  ";
  if (!entry.alias.empty()) text.append(entry.alias).append(", ");
  text.append(entry.name);
  if (!entry.values.empty()) text.append(" ").append(entry.values);
  return text;
}

// The option entry named by `arg`, and the value written after "=" when there is one.
const OptionEntry* find(std::span<const OptionEntry> entries, const std::string& arg,
                       std::optional<std::string>& attached) {
  for (const auto& entry : entries) {
    if (arg == entry.name || (!entry.alias.empty() && arg == entry.alias)) return &entry;
    // The "=" must come right after the full name: "--threads=4" attaches "4", while
    // "--threadsX=4" does not match. An alias has no such form.
    if (entry.valueCount() == 1 && arg.size() > entry.name.size() &&
        arg.compare(0, entry.name.size(), entry.name) == 0 && arg[entry.name.size()] == '=') {
      attached = arg.substr(entry.name.size() + 1);
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

std::size_t OptionEntry::valueCount() const {
  if (values.empty()) return 0;
  // "CERT KEY" holds one space and so counts as 2; a doubled space would count as a further value.
  return 1 + static_cast<std::size_t>(std::count(values.begin(), values.end(), ' '));
}

std::vector<std::string> takeOptions(std::vector<std::string>& args,
                                     std::span<const OptionEntry> entries) {
  std::vector<std::string> problems;
  std::vector<std::string> rest;
  if (!args.empty()) rest.push_back(args[0]);
  std::size_t i = 1;
  while (i < args.size()) {
    std::optional<std::string> attached;
    const OptionEntry* entry = find(entries, args[i], attached);
    if (entry == nullptr) {
      rest.push_back(args[i++]);
      continue;
    }
    ++i;
    std::vector<std::string> values;
    if (attached) {
      values.push_back(*attached);
    } else {
      std::size_t count = entry->valueCount();
      // The words that follow are taken as values even when they are spelled like options.
      if (args.size() - i < count) {
        problems.push_back(std::string(entry->name) + " needs " + std::string(entry->values) + ", " +
                           std::string(entry->accepts));
        // The few words left are dropped rather than kept in rest, which ends the loop.
        i = args.size();
        continue;
      }
      values.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                    args.begin() + static_cast<std::ptrdiff_t>(i + count));
      i += count;
    }
    if (entry->take(values)) continue;
    std::string shown = std::string(entry->name);
    for (const auto& v : values) shown += " \"" + v + "\"";
    problems.push_back(shown + ": not " + std::string(entry->accepts));
  }
  args = std::move(rest);
  return problems;
}

std::optional<std::uint64_t> readWholeNumber(std::string_view text, std::uint64_t min,
                                             std::uint64_t max) {
  std::uint64_t n = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Overflow shows in ec; "12x" stops at the x, short of the end.
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return std::nullopt;
  }
  return n;
}

std::string describeOptions(std::span<const OptionEntry> entries) {
  std::string text;
  for (const auto& entry : entries) {
    std::string line = spelling(entry);
    // "  --threads N" is 13 characters and gets 9 spaces; a spelling of 22 or more still gets one.
    line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
    std::string_view help = entry.help;
    for (;;) {
      auto cut = help.find('\n');
      text += line;
      text.append(help.substr(0, cut)).push_back('\n');
      if (cut == std::string_view::npos) break;
      help.remove_prefix(cut + 1);
      line.assign(kHelpColumn, ' ');
    }
  }
  return text;
}

}  // namespace troupe::runtime
