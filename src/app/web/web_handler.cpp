#include "app/web/web_handler.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "app/content_types.hpp"
#include "app/directory_page.hpp"
#include "app/html_text.hpp"
#include "app/web/byte_range.hpp"
#include "app/web/http_date.hpp"
#include "app/web/open_file_cache.hpp"

namespace troupe::app::web {

namespace {

using http::HttpMessage;
using http::HttpStatus;
using net::ByteSequence;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Strong: it changes whenever the file's size, modification time or identity does. Laid out
// in place, as it is made for every file answered.
std::string entityTag(const files::File& file) {
  auto nanos = static_cast<std::uint64_t>(file.statModifiedSeconds()) * 1'000'000'000u +
               static_cast<std::uint64_t>(file.statModifiedNanos());
  char text[3 * 17 + 4];
  char* at = text;
  *at++ = '"';
  for (std::uint64_t part : {file.statInode(), file.statSize(), nanos}) {
    if (at != text + 1) *at++ = '-';
    at = std::to_chars(at, text + sizeof text, part, 16).ptr;
  }
  *at++ = '"';
  return std::string(text, at);
}

// If-None-Match holds `tag` or "*"; compared weakly, as a GET or HEAD condition is.
bool noneMatchHolds(std::string_view list, std::string_view tag) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

// The Range applies only when If-Range, if given, names this very representation: a strong
// tag equal to its own, or a date equal to its modification time.
bool ifRangeHolds(std::optional<std::string_view> ifRange, std::string_view tag,
                  std::int64_t modified) {
  if (!ifRange) return true;
  std::string_view value = trimmed(*ifRange);
  if (value.starts_with("W/")) return false;
  if (value.starts_with("\"")) return value == tag;
  auto date = parseHttpDate(value);
  return date && *date == modified;
}

std::shared_ptr<HttpMessage> made(const HttpStatus& status) {
  auto response = HttpMessage::response(status);
  // Enough for every field a file's answer carries, so the table grows once.
  response->headers.reserve(8);
  response->addHeader("Date", currentHttpDate());
  return response;
}

// An answer that is only its status, as a short page.
std::shared_ptr<HttpMessage> statusPage(const HttpStatus& status) {
  auto response = made(status);
  response->addHeader("Content-Type", "text/html; charset=utf-8");
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += status.text;
  page += "</title>\n</head>\n<body>\n<h1>";
  page += status.text;
  page += "</h1>\n</body>\n</html>\n";
  response->addBodyChunk(ByteSequence(std::move(page)));
  return response;
}

std::string withQuery(std::string path, const http::Url& url) {
  if (!url.query.empty()) path += "?" + url.query;
  return path;
}

}  // namespace

std::shared_ptr<HttpMessage> WebHandler::answer(const HttpMessage& request) {
  using Kind = ResolvedTarget::Kind;
  if (request.method != "GET" && request.method != "HEAD") {
    auto response = statusPage(HttpStatus::MethodNotAllowed);
    response->addHeader("Allow", "GET, HEAD");
    return response;
  }
  const std::string& path = request.url.path;
  if (path.empty() || path.front() != '/') return statusPage(HttpStatus::BadRequest);
  if (!env_->hasRoot()) return statusPage(HttpStatus::Forbidden);
  ResolvedTarget target = resolveTarget(std::string_view(path).substr(1), opener());
  switch (target.kind) {
    case Kind::Undecodable:
      return statusPage(HttpStatus::BadRequest);
    case Kind::Outside:
    case Kind::Unreadable:
      return statusPage(HttpStatus::Forbidden);
    case Kind::Missing:
      return statusPage(HttpStatus::NotFound);
    case Kind::Directory:
      return serveDirectory(request, target);
    case Kind::File:
      break;
  }
  return serveFile(request, std::move(target.file), target.rel);
}

// The cache of the worker this turn runs on: a session's turns all run on one.
FileOpener* WebHandler::opener() const {
  if (keptFiles_ == 0) return nullptr;
  return &OpenFileCache::ofThisThread(keptFiles_);
}

std::shared_ptr<HttpMessage> WebHandler::serveDirectory(const HttpMessage& request,
                                                        ResolvedTarget& target) {
  const std::string& path = request.url.path;
  // Relative links in a page resolve against its address only when that ends in "/". The new
  // address is built from the decoded path, encoded again and with one leading "/": "//host"
  // or "/\host" sent back as written would send a browser to another site.
  if (path.back() != '/') {
    std::string_view rel = target.rel;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string location(1, '/');
    location += linkEncoded(rel);
    location += '/';
    auto response = statusPage(HttpStatus::MovedPermanently);
    response->addHeader("Location", withQuery(std::move(location), request.url));
    return response;
  }
  ResolvedTarget index = resolveTarget(path.substr(1) + "index.html", opener());
  if (index.kind == ResolvedTarget::Kind::File) {
    return serveFile(request, std::move(index.file), index.rel);
  }
  auto page = directoryPage(target.info->path, "/" + target.rel);
  if (!page) return statusPage(HttpStatus::Forbidden);
  auto response = made(HttpStatus::OK);
  response->addHeader("Content-Type", "text/html; charset=utf-8");
  response->addBodyChunk(ByteSequence(std::move(*page)));
  return response;
}

std::shared_ptr<HttpMessage> WebHandler::serveFile(const HttpMessage& request,
                                                   std::unique_ptr<files::File> file,
                                                   std::string_view name) {
  std::uint64_t size = file->statSize();
  std::int64_t modified = file->statModifiedSeconds();
  std::string tag = entityTag(*file);
  std::string lastModified = httpDate(modified);
  // The last response made takes the texts themselves.
  auto validators = [&](HttpMessage& response) {
    response.addHeader("ETag", std::move(tag));
    response.addHeader("Last-Modified", std::move(lastModified));
  };

  // If-None-Match, when present, decides alone; If-Modified-Since only without it.
  bool unchanged = false;
  if (auto noneMatch = request.headerAnyCase("If-None-Match")) {
    unchanged = noneMatchHolds(*noneMatch, tag);
  } else if (auto since = request.headerAnyCase("If-Modified-Since")) {
    auto date = parseHttpDate(trimmed(*since));
    unchanged = date && modified <= *date;
  }
  if (unchanged) {
    auto response = made(HttpStatus::NotModified);
    validators(*response);
    // No body follows a 304; the length stated is the one a 200 would have had.
    response->addHeader("Content-Length", std::to_string(size));
    return response;
  }

  ByteRange range;
  auto rangeHeader = request.headerAnyCase("Range");
  if (rangeHeader && size > 0 && ifRangeHolds(request.headerAnyCase("If-Range"), tag, modified)) {
    range = ByteRange::parse(*rangeHeader, size);
  }
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    auto response = statusPage(HttpStatus::RangeNotSatisfiable);
    response->addHeader("Content-Range", "bytes */" + std::to_string(size));
    return response;
  }

  bool part = range.kind == ByteRange::Kind::Part;
  auto response = made(part ? HttpStatus::PartialContent : HttpStatus::OK);
  response->addHeader("Content-Type", std::string(webContentType(name)));
  response->addHeader("Accept-Ranges", "bytes");
  validators(*response);
  if (part) {
    response->addHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                             std::to_string(range.first + range.length - 1) + "/" +
                                             std::to_string(size));
  }
  response->session = session_;
  response->setLength(part ? range.length : size);
  bodyOffset_ = part ? range.first : 0;
  file_ = std::move(file);
  return response;
}

}  // namespace troupe::app::web
