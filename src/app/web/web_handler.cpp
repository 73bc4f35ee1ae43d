#include "app/web/web_handler.hpp"

#include <string>
#include <utility>

#include "app/html_text.hpp"
#include "app/web/byte_range.hpp"
#include "app/web/coded_representation.hpp"
#include "app/web/compressor.hpp"
#include "app/web/http_date.hpp"
#include "app/web/listing_page.hpp"
#include "app/web/multipart_ranges.hpp"
#include "app/web/open_file_cache.hpp"
#include "app/web/range_set.hpp"
#include "app/web/validators.hpp"
#include "files/path_ops.hpp"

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

// A CORS preflight: GET and HEAD from any origin, with whatever request fields it asks for.
std::shared_ptr<HttpMessage> preflight(const HttpMessage& request) {
  auto response = made(HttpStatus::NoContent);
  response->addHeader("Access-Control-Allow-Methods", "GET, HEAD");
  if (auto asked = request.headerAnyCase("Access-Control-Request-Headers")) {
    response->addHeader("Access-Control-Allow-Headers", std::string(*asked));
  }
  return response;
}

// Whether the decoded path `rel`, once cleaned, passes through a name beginning with "." other
// than a leading ".well-known". Such names are a site's own business (.git, .env, .htpasswd).
bool hiddenPath(std::string_view rel) {
  // Most paths hold no such name at all, and are settled without cleaning.
  if (!rel.starts_with('.') && rel.find("/.") == std::string_view::npos) return false;
  std::string clean = files::clean(rel);
  std::string_view rest = clean;
  if (rest == ".") return false;
  bool first = true;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.starts_with('.') && !(first && segment == ".well-known")) return true;
    first = false;
  }
  return false;
}

// A page route of a single-page app: its last segment has no ending such as ".js".
bool lastSegmentHasNoEnding(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

std::string withQuery(std::string path, const http::Url& url) {
  if (!url.query.empty()) path += "?" + url.query;
  return path;
}

}  // namespace

std::shared_ptr<HttpMessage> WebHandler::answer(const HttpMessage& request) {
  const WebOptions& options = env_->webOptions;
  auto response = answerAllowed(request);
  if (answerReused_) return response;
  if (options.cors) response->addHeader("Access-Control-Allow-Origin", "*");
  if (options.cacheSeconds) {
    // A file's answer is the one that carries its validators (200, 206 and 304); listings,
    // redirects and refusals are to be asked for again each time.
    bool file = response->header("ETag").has_value();
    response->addHeader("Cache-Control",
                        file ? "max-age=" + std::to_string(*options.cacheSeconds) : "no-cache");
  }
  if (keepAnswerIn_) keepAnswerIn_->answer = response;
  return response;
}

std::shared_ptr<HttpMessage> WebHandler::answerAllowed(const HttpMessage& request) {
  // A request the parser refused is answered with its status before anything else is asked.
  if (request.refusal) return statusPage(*request.refusal);
  const WebOptions& options = env_->webOptions;
  // A preflight never carries credentials, and its answer shows nothing of the tree.
  if (options.cors && request.method == "OPTIONS") return preflight(request);
  if (options.auth) {
    auto authorization = request.headerAnyCase("Authorization");
    if (!authorization || !options.auth->admits(*authorization)) {
      auto response = statusPage(HttpStatus::Unauthorized);
      response->addHeader("WWW-Authenticate", std::string(BasicAuth::challenge));
      return response;
    }
  }
  if (request.method != "GET" && request.method != "HEAD") {
    auto response = statusPage(HttpStatus::MethodNotAllowed);
    response->addHeader("Allow", "GET, HEAD");
    return response;
  }
  return answerPath(request);
}

std::shared_ptr<HttpMessage> WebHandler::answerPath(const HttpMessage& request) {
  using Kind = ResolvedTarget::Kind;
  const WebOptions& options = env_->webOptions;
  const std::string& path = request.url.path;
  if (path.empty() || path.front() != '/') return statusPage(HttpStatus::BadRequest);
  if (!env_->hasRoot()) return statusPage(HttpStatus::Forbidden);
  // Every file this answer looks up is looked up with the changes taken in once, here.
  OpenFileCache::OneIntake intake(cache());
  // A directory's address whose index page opens with no link on the way (so the directory is
  // one inside the tree) is answered with that page without asking what the directory is: with
  // the page kept, no system call at all.
  if (keptFiles_ > 0 && path.back() == '/') {
    ResolvedTarget index = resolveTarget(path.substr(1) + "index.html", opener());
    if (index.kind == Kind::File && index.file->reachedWithoutLinks()) {
      if (!options.dotfiles && hiddenPath(index.rel)) return statusPage(HttpStatus::NotFound);
      return serveFile(request, std::move(index.file), index.rel);
    }
  }
  ResolvedTarget target = resolveTarget(std::string_view(path).substr(1), opener());
  if (target.kind == Kind::Undecodable) return statusPage(HttpStatus::BadRequest);
  if (target.kind == Kind::Outside) return statusPage(HttpStatus::Forbidden);
  if (!options.dotfiles && hiddenPath(target.rel)) return statusPage(HttpStatus::NotFound);
  switch (target.kind) {
    case Kind::Undecodable:  // settled above
    case Kind::Outside:
    case Kind::Unreadable:
      return statusPage(HttpStatus::Forbidden);
    case Kind::Missing:
      if (!options.spa.empty() && lastSegmentHasNoEnding(target.rel)) return serveSpa(request);
      return statusPage(HttpStatus::NotFound);
    case Kind::Directory:
      if (!options.followSymlinks && !staysInside(target)) {
        return statusPage(HttpStatus::Forbidden);
      }
      return serveDirectory(request, target);
    case Kind::File:
      break;
  }
  // The name asked for a directory; a file is no directory, whatever cleaning the path made
  // of it.
  if (target.rel.ends_with('/')) return statusPage(HttpStatus::NotFound);
  if (!options.followSymlinks && !staysInside(target)) return statusPage(HttpStatus::Forbidden);
  return serveFile(request, std::move(target.file), target.rel);
}

// The cache of the worker this turn runs on: a session's turns all run on one.
OpenFileCache* WebHandler::cache() const {
  if (keptFiles_ == 0) return nullptr;
  return &OpenFileCache::ofThisThread(keptFiles_);
}

FileOpener* WebHandler::opener() const {
  return cache();
}

std::shared_ptr<HttpMessage> WebHandler::serveSpa(const HttpMessage& request) {
  const std::string& spa = env_->webOptions.spa;
  // The name is the command line's, not a request's: encoded, so no byte of it is decoded.
  ResolvedTarget page = resolveTarget(linkEncoded(spa), opener());
  if (page.kind != ResolvedTarget::Kind::File) return statusPage(HttpStatus::NotFound);
  if (!env_->webOptions.followSymlinks && !staysInside(page)) {
    return statusPage(HttpStatus::Forbidden);
  }
  return serveFile(request, std::move(page.file), page.rel);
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
    if (!env_->webOptions.followSymlinks && !staysInside(index)) {
      return statusPage(HttpStatus::Forbidden);
    }
    return serveFile(request, std::move(index.file), index.rel);
  }
  auto page = listingPage(target.info->path, "/" + target.rel, env_->webOptions.dotfiles);
  if (!page) return statusPage(HttpStatus::Forbidden);
  auto response = made(HttpStatus::OK);
  response->addHeader("Content-Type", "text/html; charset=utf-8");
  response->addBodyChunk(ByteSequence(std::move(*page)));
  return response;
}

std::shared_ptr<HttpMessage> WebHandler::serveFile(const HttpMessage& request,
                                                   std::unique_ptr<files::File> file,
                                                   std::string_view name) {
  std::string_view type = types_->typeFor(name);
  auto form =
      CodedRepresentation::choose(request, name, *file, type, env_->webOptions.compress, cache());
  if (!form.acceptable) {
    // Said even when the file has no other form: a cache must not hand this to other clients.
    auto response = statusPage(HttpStatus::NotAcceptable);
    response->addHeader("Vary", "Accept-Encoding");
    return response;
  }
  std::unique_ptr<Compressor> compressor;
  if (form.onTheFly) compressor = Compressor::make(form.coding, file->statSize());
  if (form.onTheFly && !compressor) {
    form.onTheFly = false;
    form.coding = ContentCoding::Identity;
  }
  // A precompressed sibling is held to the same rule as the file it stands for.
  if (form.sibling && !env_->webOptions.followSymlinks && !staysInside(*form.sibling)) {
    return statusPage(HttpStatus::Forbidden);
  }
  if (form.sibling) file = std::move(form.sibling);
  std::uint64_t size = file->statSize();
  // A kept file's validators and their texts are made by the first answer about it.
  OpenFileCache* kept = cache();
  OpenFileCache::Kept* record = kept ? kept->keptWith(*file) : nullptr;
  Validators fresh;
  std::string freshDate;
  if (record && !record->validators) {
    record->validators = Validators::of(*file);
    record->lastModified = httpDate(record->validators->modified);
  } else if (!record) {
    fresh = Validators::of(*file);
    freshDate = httpDate(fresh.modified);
  }
  const Validators& validators = record ? *record->validators : fresh;
  const std::string& lastModified = record ? record->lastModified : freshDate;
  // Coded as it goes, the body is the same bytes only as long as the coder is: a weak tag of
  // its own, which If-None-Match still matches and If-Range never does.
  Validators coded;
  std::string shownTag;
  if (form.onTheFly) {
    coded = validators;
    // Built by appending: GCC 12 at -O3 reports a false overlap in a text prefixed to a string.
    std::string coding = "-";
    coding += codingToken(form.coding);
    coded.tag.insert(coded.tag.size() - 1, coding);
    shownTag = "W/";
    shownTag += coded.tag;
  }
  const Validators& checked = form.onTheFly ? coded : validators;
  auto addValidators = [&](HttpMessage& response) {
    if (form.vary) response.addHeader("Vary", "Accept-Encoding");
    response.addHeader("ETag", form.onTheFly ? std::move(shownTag) : validators.tag);
    response.addHeader("Last-Modified", lastModified);
  };

  if (checked.unchanged(request)) {
    auto response = made(HttpStatus::NotModified);
    addValidators(*response);
    // No body follows a 304; the length stated is the one a 200 would have had, when known.
    if (!form.onTheFly) response->addHeader("Content-Length", std::to_string(size));
    return response;
  }

  auto rangeHeader = request.headerAnyCase("Range");
  // A whole kept file a GET asks for, in the form and under the name of the last such answer
  // and within the same second, is answered with that very record: every field would be the
  // same, and so would the body (a change to the file lets go of the record with the rest).
  unsigned formCode = static_cast<unsigned>(form.coding) << 1 | (form.vary ? 1u : 0u);
  bool wholeGet = record && !rangeHeader && !form.onTheFly && request.method == "GET";
  if (wholeGet && record->answer && record->answerForm == formCode &&
      record->answerType == type && record->answer->header("Date") == currentHttpDate()) {
    answerReused_ = true;
    return record->answer;
  }

  RangeSet ranges;
  if (rangeHeader && size > 0 && !form.onTheFly && checked.rangeApplies(request)) {
    ranges = RangeSet::parse(*rangeHeader, size);
  }
  if (ranges.kind == RangeSet::Kind::Unsatisfiable) {
    auto response = statusPage(HttpStatus::RangeNotSatisfiable);
    if (form.vary) response->addHeader("Vary", "Accept-Encoding");
    response->addHeader("Content-Range", "bytes */" + std::to_string(size));
    return response;
  }
  // Several parts of a coded form would sit under one Content-Encoding that clients apply to
  // the whole multipart body: such a request gets the whole coded form.
  if (ranges.parts.size() > 1 && form.coding != ContentCoding::Identity) ranges = RangeSet();

  bool part = ranges.kind == RangeSet::Kind::Parts;
  bool multipart = part && ranges.parts.size() > 1;
  MultipartRanges parts;
  if (multipart) {
    parts = MultipartRanges::make(ranges.parts, type, size, MultipartRanges::newBoundary());
  }
  auto response = made(part ? HttpStatus::PartialContent : HttpStatus::OK);
  response->addHeader("Content-Type", multipart ? std::move(parts.contentType) : std::string(type));
  if (form.coding != ContentCoding::Identity) {
    response->addHeader("Content-Encoding", std::string(codingToken(form.coding)));
  }
  response->addHeader("Accept-Ranges", "bytes");
  addValidators(*response);
  // A whole small file a GET asks for goes from the bytes its entry holds, with the head.
  if (kept && !part && !form.onTheFly && request.method == "GET") {
    if (auto bytes = kept->bytesOf(*file)) {
      response->headers.insert("Content-Length", std::to_string(size));
      response->addBodyChunk(std::move(*bytes));
      if (wholeGet) {
        record->answerType = type;
        record->answerForm = formCode;
        keepAnswerIn_ = record;
      }
      return response;
    }
  }
  response->session = session_;
  file_ = std::move(file);
  if (form.onTheFly) {
    // No length is known before the body is coded: it goes in chunks.
    response->setLength(std::nullopt);
    bodyEncoder_ = std::move(compressor);
    return response;
  }
  if (multipart) {
    response->setLength(parts.length);
    bodyRuns_ = std::move(parts.runs);
    return response;
  }
  if (part) {
    const ByteRange& range = ranges.parts.front();
    response->addHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                             std::to_string(range.first + range.length - 1) + "/" +
                                             std::to_string(size));
  }
  response->setLength(part ? ranges.parts.front().length : size);
  bodyOffset_ = part ? ranges.parts.front().first : 0;
  return response;
}

}  // namespace troupe::app::web
