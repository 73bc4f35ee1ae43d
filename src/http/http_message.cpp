#include "http/http_message.hpp"

#include <vector>

#include <charconv>
#include <cstring>
#include <initializer_list>

#include "net/connection.hpp"

namespace troupe::http {

const HttpStatus HttpStatus::OK{200, "200 OK"};

namespace {

// Joins `pieces` into one string allocated at exactly their total size, so each line of the head
// costs one allocation and no regrowth.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  std::string out(total, '\0');
  char* at = out.data();
  for (auto piece : pieces) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

// The digits of `value` in `base`, upper-case, written into `buffer`.
std::string_view digits(std::uint64_t value, int base, char (&buffer)[24]) {
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  for (char* c = buffer; c != result.ptr; ++c) {
    if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
  }
  return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}

}  // namespace

std::shared_ptr<HttpMessage> HttpMessage::request(std::string method, Url url) {
  auto record = std::make_shared<HttpMessage>();
  record->method = std::move(method);
  record->url = std::move(url);
  return record;
}

std::shared_ptr<HttpMessage> HttpMessage::empty(bool isResponse) {
  auto record = std::make_shared<HttpMessage>();
  record->isResponse = isResponse;
  return record;
}

std::shared_ptr<HttpMessage> HttpMessage::response(const HttpStatus& status) {
  auto record = std::make_shared<HttpMessage>();
  record->status = status.code;
  record->method = std::string(status.text);
  record->isResponse = true;
  return record;
}

HttpMessage& HttpMessage::addHeader(std::string name, std::string value) {
  auto previous = headers.insert(name, value);
  if (!previous) return *this;
  // Repeated names keep every value in arrival order, joined without a space.
  previous->reserve(previous->size() + 1 + value.size());
  previous->append(",").append(value);
  headers.insert(std::move(name), std::move(*previous));
  return *this;
}

std::optional<std::string_view> HttpMessage::header(std::string_view name) const {
  const std::string* value = headers.find(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

void HttpMessage::setLength(std::optional<std::uint64_t> length) {
  if (!length) {
    headers.insert("Transfer-Encoding", "chunked");
    transferMode = TransferMode::Chunked;
    return;
  }
  char buffer[24];
  headers.insert("Content-Length", std::string(digits(*length, 10, buffer)));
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
  if (transferMode == TransferMode::Streamed) {
    session->write(std::move(bytes));
    return;
  }
  // The four pieces go to the session back to back, so they reach the connection unbroken by
  // any other write of this exchange.
  char buffer[24];
  session->write(ByteSequence(std::string(digits(bytes.size(), 16, buffer))));
  session->write(ByteSequence::literal("\r\n"));
  session->write(std::move(bytes));
  session->write(ByteSequence::literal("\r\n"));
}

void HttpMessage::finishBody() const {
  if (!session || transferMode == TransferMode::Buffered) return;
  if (transferMode == TransferMode::Chunked) session->write(ByteSequence::literal("0\r\n\r\n"));
  session->finish();
}

void HttpMessage::writeTo(net::Connection& connection, bool keepAlive, HeadOptions options) const {
  // Runs in the session's turn; every piece is its own write, and the connection keeps them in
  // the order sent, so the head always precedes any body the session forwards later. The pieces
  // reach the connection together, in one message.
  std::vector<ByteSequence> pieces;
  pieces.reserve(8 + headers.size() + bodyChunks.size());
  pieces.emplace_back(concat({protocol, " ", method, "\r\n"}));
  if (keepAlive) {
    pieces.push_back(ByteSequence::literal("Connection: keep-alive\r\n"));
  } else if (options.closing) {
    pieces.push_back(ByteSequence::literal("Connection: close\r\n"));
  }

  bool sawLength = false;
  for (const auto& [name, value] : headers) {
    if (name == "Host") continue;
    if (name == "Content-Length") sawLength = true;
    pieces.emplace_back(concat({name, ": ", value, "\r\n"}));
  }
  // A HEAD answer announces the same length a GET would get, it just never sends the bytes.
  if (!sawLength && transferMode == TransferMode::Buffered) {
    char buffer[24];
    pieces.emplace_back(concat({"Content-Length: ", digits(bodySize, 10, buffer), "\r\n"}));
  }
  pieces.push_back(ByteSequence::literal("\r\n"));

  if (transferMode == TransferMode::Buffered && !options.headOnly) {
    for (const auto& chunk : bodyChunks) {
      // Same reason as in sendBodyChunk: a zero-byte write would close the connection.
      if (!chunk.empty()) pieces.push_back(chunk);
    }
  }
  connection.writeAll(std::move(pieces));
}

}  // namespace troupe::http
