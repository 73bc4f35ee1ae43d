#include "http/response_serialisation.hpp"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "runtime/message_pool.hpp"

namespace troupe::http {

using net::ByteSequence;

namespace {

// The digits of `value` in `base`, upper-case, written into `buffer`.
std::string_view digits(std::uint64_t value, int base, char (&buffer)[24]) {
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  for (char* c = buffer; c != result.ptr; ++c) {
    if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
  }
  return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}

}  // namespace

void ResponseSerialisation::writeHead(const HttpMessage& response, net::Connection& connection,
                                      bool keepAlive, HeadOptions options) {
  // Runs in the session's turn; the connection keeps writes in the order sent, so the head always
  // precedes any body the session forwards later. The lines of the head are laid out in one
  // buffer, sized by a first pass over the same lines, and written as one piece: the bytes on the
  // wire are the same as line by line, in one send. The head and a Buffered body reach the
  // connection together, in one message.
  char lengthBuffer[24];
  auto eachLine = [&](auto&& line) {
    line({response.protocol, " ", response.method, "\r\n"});
    if (keepAlive) {
      line({"Connection: keep-alive\r\n"});
    } else if (options.closing) {
      line({"Connection: close\r\n"});
    }
    bool sawLength = false;
    for (const auto& [name, value] : response.headers) {
      if (name == "Host") continue;
      if (name == "Content-Length") sawLength = true;
      line({name, ": ", value, "\r\n"});
    }
    // A HEAD answer announces the same length a GET would get, it just never sends the bytes.
    // A 304 states only the length its 200 would have had, and only when its maker knows it; a
    // 204 has no body by definition and states no length at all.
    if (!sawLength && response.transferMode == TransferMode::Buffered && response.status != 304 &&
        response.status != 204) {
      line({"Content-Length: ", digits(response.bodySize, 10, lengthBuffer), "\r\n"});
    }
    line({"\r\n"});
  };

  std::size_t size = 0;
  eachLine([&](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) size += part.size();
  });
  // Made for every response and let go of once sent, on the session's worker: from its pool.
  auto storage =
      std::allocate_shared_for_overwrite<char[]>(runtime::PoolAllocator<char>(), size);
  char* at = storage.get();
  eachLine([&](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
      std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
  });
  char* bytes = storage.get();
  std::vector<ByteSequence> pieces;
  pieces.reserve(1 + response.bodyChunks.size());
  pieces.push_back(ByteSequence::shared(std::move(storage), bytes, size));
  if (response.transferMode == TransferMode::Buffered && !options.headOnly) {
    for (const auto& chunk : response.bodyChunks) {
      // A zero-byte write would read as a failed send and close the connection.
      if (!chunk.empty()) pieces.push_back(chunk);
    }
  }
  // A Buffered answer, or the head of a HEAD answer, is whole: no body follows it.
  if (response.transferMode == TransferMode::Buffered || options.headOnly) {
    connection.writeWhole(std::move(pieces));
  } else {
    connection.writeAll(std::move(pieces));
  }
}

std::size_t ResponseSerialisation::writeBodyPiece(TransferMode mode, ByteSequence bytes,
                                                  net::Connection& connection) {
  std::size_t size = bytes.size();
  if (mode != TransferMode::Chunked) {
    connection.write(std::move(bytes));
    return size;
  }
  // The four pieces go in one message, so nothing of this exchange comes between them.
  char buffer[24];
  ByteSequence length(std::string(digits(size, 16, buffer)));
  std::size_t framed = length.size() + size + 4;
  connection.writeAll({std::move(length), ByteSequence::literal("\r\n"), std::move(bytes),
                       ByteSequence::literal("\r\n")});
  return framed;
}

std::size_t ResponseSerialisation::writeBodyEnd(TransferMode mode, net::Connection& connection) {
  if (mode != TransferMode::Chunked) return 0;
  connection.write(ByteSequence::literal("0\r\n\r\n"));
  return 5;
}

}  // namespace troupe::http
