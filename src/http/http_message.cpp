#include "http/http_message.hpp"

#include <string>

#include "runtime/message_pool.hpp"


namespace troupe::http {

using net::ByteSequence;

const HttpStatus HttpStatus::OK{200, "200 OK"};
const HttpStatus HttpStatus::NoContent{204, "204 No Content"};
const HttpStatus HttpStatus::PartialContent{206, "206 Partial Content"};
const HttpStatus HttpStatus::MovedPermanently{301, "301 Moved Permanently"};
const HttpStatus HttpStatus::NotModified{304, "304 Not Modified"};
const HttpStatus HttpStatus::BadRequest{400, "400 Bad Request"};
const HttpStatus HttpStatus::Unauthorized{401, "401 Unauthorized"};
const HttpStatus HttpStatus::Forbidden{403, "403 Forbidden"};
const HttpStatus HttpStatus::NotFound{404, "404 Not Found"};
const HttpStatus HttpStatus::MethodNotAllowed{405, "405 Method Not Allowed"};
const HttpStatus HttpStatus::NotAcceptable{406, "406 Not Acceptable"};
const HttpStatus HttpStatus::RangeNotSatisfiable{416, "416 Range Not Satisfiable"};
const HttpStatus HttpStatus::URITooLong{414, "414 URI Too Long"};
const HttpStatus HttpStatus::RequestHeaderFieldsTooLarge{431,
                                                         "431 Request Header Fields Too Large"};
const HttpStatus HttpStatus::NotImplemented{501, "501 Not Implemented"};
const HttpStatus HttpStatus::HTTPVersionNotSupported{505, "505 HTTP Version Not Supported"};

namespace {

// Every request and response is a record made on the worker that parses or answers it, and let
// go of there once its exchange is over: its memory comes from that worker's pool.
std::shared_ptr<HttpMessage> made() {
  return std::allocate_shared<HttpMessage>(runtime::PoolAllocator<HttpMessage>());
}

}  // namespace

std::shared_ptr<HttpMessage> HttpMessage::request(std::string method, Url url) {
  auto record = made();
  record->method = std::move(method);
  record->url = std::move(url);
  return record;
}

std::shared_ptr<HttpMessage> HttpMessage::empty(bool isResponse) {
  auto record = made();
  record->isResponse = isResponse;
  return record;
}

std::shared_ptr<HttpMessage> HttpMessage::response(const HttpStatus& status) {
  auto record = made();
  // A response carries its type and length, so its headers need room for two.
  record->headers.reserve(2);
  record->status = status.code;
  record->method = std::string(status.text);
  record->isResponse = true;
  return record;
}

HttpMessage& HttpMessage::addHeader(std::string name, std::string value) {
  // Repeated names keep every value in arrival order, joined without a space, in the place the
  // name was first stored.
  if (std::string* previous = headers.find(name)) {
    previous->reserve(previous->size() + 1 + value.size());
    previous->append(",").append(value);
    return *this;
  }
  headers.insert(std::move(name), std::move(value));
  return *this;
}

HttpMessage& HttpMessage::addReceivedHeader(std::string_view name, std::string_view value) {
  if (std::string* previous = headers.find(name)) {
    previous->reserve(previous->size() + 1 + value.size());
    previous->append(",").append(value);
    return *this;
  }
  headers.add(name, value);
  return *this;
}

std::optional<std::string_view> HttpMessage::header(std::string_view name) const {
  const std::string* value = headers.find(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

std::optional<std::string_view> HttpMessage::headerAnyCase(std::string_view name) const {
  if (auto value = header(name)) return value;
  auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = folded(key[i]) == folded(name[i]);
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

void HttpMessage::setLength(std::optional<std::uint64_t> length) {
  if (!length) {
    headers.insert("Transfer-Encoding", "chunked");
    transferMode = TransferMode::Chunked;
    return;
  }
  headers.insert("Content-Length", std::to_string(*length));
  bodySize = *length;
  transferMode = TransferMode::Streamed;
}

HttpMessage& HttpMessage::addBodyChunk(ByteSequence bytes) {
  bodySize += bytes.size();
  bodyChunks.push_back(std::move(bytes));
  return *this;
}

bool HttpMessage::hasBody() const {
  if (!isResponse) return transferMode == TransferMode::Chunked || bodySize != 0;
  if (status == 204 || status == 304) return false;
  if (status >= 1 && status <= 199) return false;
  return status <= 400;
}

void HttpMessage::sendBodyChunk(ByteSequence bytes) const {
  if (!session || transferMode == TransferMode::Buffered) return;
  // An empty piece is dropped: framed as a chunk it would read as the body's end, and as a raw
  // write the connection would take its zero-byte send for a failed one and close.
  if (bytes.empty()) return;
  // The session frames the piece as its protocol wants (a chunk, a DATA frame, or as it is).
  session->write(std::move(bytes));
}

void HttpMessage::finishBody() const {
  if (!session || transferMode == TransferMode::Buffered) return;
  session->finish();
}

void HttpMessage::abandonBody() const {
  if (!session || transferMode == TransferMode::Buffered) return;
  session->abandon();
}

namespace {

// Letter case folded, ASCII only.
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (folded(text[i]) != lower[i]) return false;
  }
  return true;
}

// The tokens of every Connection field, whatever the letter case of its name, checked for close
// and keep-alive.
struct ConnectionTokens {
  bool close = false;
  bool keepAlive = false;
};

ConnectionTokens connectionTokens(const HttpMessage& request) {
  ConnectionTokens found;
  for (const auto& [name, value] : request.headers) {
    if (!equalsFolded(name, "connection")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (equalsFolded(item, "close")) found.close = true;
      if (equalsFolded(item, "keep-alive")) found.keepAlive = true;
    }
  }
  return found;
}

}  // namespace

bool keepsAlive(const HttpMessage& request, RequestRules rules) {
  if (request.refusal) return false;
  if (rules == RequestRules::Strict) {
    ConnectionTokens tokens = connectionTokens(request);
    if (tokens.close) return false;
    return request.protocol != "HTTP/1.0" || tokens.keepAlive;
  }
  if (auto connection = request.header("Connection")) return *connection != "close";
  return request.protocol != "HTTP/1.0";
}

}  // namespace troupe::http
