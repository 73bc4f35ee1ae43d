#include "app/web/web_handler.hpp"

#include <string>
#include <utility>

#include "app/content_types.hpp"
#include "app/html_text.hpp"
#include "app/web/byte_range.hpp"
#include "app/web/http_date.hpp"
#include "app/web/listing_page.hpp"
#include "app/web/open_file_cache.hpp"
#include "app/web/validators.hpp"

namespace troupe::app::web {

namespace {

using http::HttpMessage;
using http::HttpStatus;
using net::ByteSequence;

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
  auto page = listingPage(target.info->path, "/" + target.rel);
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
  Validators validators = Validators::of(*file);
  std::string lastModified = httpDate(validators.modified);
  // The last response made takes the texts themselves, after every check that reads them.
  auto addValidators = [&](HttpMessage& response) {
    response.addHeader("ETag", std::move(validators.tag));
    response.addHeader("Last-Modified", std::move(lastModified));
  };

  if (validators.unchanged(request)) {
    auto response = made(HttpStatus::NotModified);
    addValidators(*response);
    // No body follows a 304; the length stated is the one a 200 would have had.
    response->addHeader("Content-Length", std::to_string(size));
    return response;
  }

  ByteRange range;
  auto rangeHeader = request.headerAnyCase("Range");
  if (rangeHeader && size > 0 && validators.rangeApplies(request)) {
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
  addValidators(*response);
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
