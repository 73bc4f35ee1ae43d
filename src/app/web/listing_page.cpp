/*
 * Turns one directory's entries into a complete HTML table held in a single string. listingPage
 * reads the entries, filters and sorts them, then appends one row each, passing names through
 * escaping for text and separate encoding for links. Its size and time cells come from
 * readableSize and listedTime, and an entry without info still gets a row.
 */
#include "app/web/listing_page.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "app/html_text.hpp"
#include "files/directory.hpp"

namespace troupe::app::web {

namespace {

// "2026-12-20 15:04", in UTC like every other time the server shows.
std::string listedTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text;
}

}  // namespace

std::string readableSize(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The bound on unit stops at the last name, so huge sizes stay in PiB. For 5242880 bytes, value
  // starts at 5120 KiB and one pass makes it "5.0 MiB".
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::optional<std::string> listingPage(const files::ScopedPath& path, std::string_view urlPath,
                                       bool withDotNames) {
  auto dir = files::Directory::open(path);
  // A failed open and a failed read both end as nullopt here, so one check covers them.
  auto entries = dir ? dir->listing() : std::nullopt;
  if (!entries) return std::nullopt;
  std::erase_if(*entries, [withDotNames](const files::DirectoryEntry& e) {
    return e.name.empty() || (!withDotNames && e.name.front() == '.');
  });
  // Directories first, each group in byte order of the names.
  std::sort(entries->begin(), entries->end(),
            [](const files::DirectoryEntry& a, const files::DirectoryEntry& b) {
              bool aDir = a.info && a.info->isDirectory;
              bool bDir = b.info && b.info->isDirectory;
              // Names are compared only when both flags agree, which keeps the ordering strict as
              // std::sort requires. Entries without info sort among the files.
              if (aDir != bDir) return aDir;
              return a.name < b.name;
            });

  std::string page;
  page.reserve(512 + entries->size() * 160);
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Index of ";
  appendHtmlEscaped(page, urlPath);
  page += "</title>\n</head>\n<body>\n<h1>Index of ";
  appendHtmlEscaped(page, urlPath);
  page += "</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Modified</th></tr>\n";
  // The page's own address ends in "/", so every link is relative to the directory itself.
  if (urlPath != "/") {
    page += "<tr><td><a href=\"../\">../</a></td><td>-</td><td></td></tr>\n";
  }
  for (const auto& [name, info] : *entries) {
    bool isDir = info && info->isDirectory;
    page += "<tr><td><a href=\"";
    appendLinkEncoded(page, name);
    // The slash goes after the encoded name, so relative links on the page it leads to resolve
    // inside that directory.
    if (isDir) page += '/';
    page += "\">";
    appendHtmlEscaped(page, name);
    if (isDir) page += '/';
    page += "</a></td><td>";
    page += (!info || isDir) ? std::string("-") : readableSize(info->size);
    page += "</td><td>";
    if (info) page += listedTime(info->modifiedSeconds);
    page += "</td></tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace troupe::app::web
