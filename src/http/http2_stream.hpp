#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "http/body_queue.hpp"
#include "http/http_message.hpp"
#include "http/request_handler.hpp"
#include "http/session_ref.hpp"

namespace troupe::http {

/// One HTTP/2 stream's exchange, as its connection's Http2Session keeps it: the request while
/// its head is read, the handler made for it, the response handed over and the body bytes
/// waiting for the peer's windows. Owned by the session and touched only in its turns.
struct Http2Stream {
  explicit Http2Stream(std::int32_t streamId) : id(streamId) {}

  std::int32_t id;
  std::shared_ptr<HttpMessage> request;  // filled while the head is decoded, then handed over
  std::size_t headBytes = 0;             // decoded size of the head so far
  std::size_t headFields = 0;            // header fields in it
  bool refused = false;                  // the head broke a bound: it is answered 431 alone
  bool malformed = false;                // the head cannot be a request's: reset unanswered
  bool dispatched = false;               // the request was handed to the handler
  std::unique_ptr<RequestHandler> handler;
  std::shared_ptr<SessionRef> ref;             // what the handler and its records answer through
  std::shared_ptr<const HttpMessage> sent;     // the response handed over, once it is
  bool headOnly = false;                       // a HEAD exchange: the head alone
  bool bodyEnded = false;                      // the whole body has been handed to the queue
  bool deferred = false;                       // the library waits for body bytes to be queued
  bool wantsBody = false;                      // the handler asked for more, once the queue drains
  BodyQueue queue;                             // body bytes not yet framed
  std::uint64_t bodyBytes = 0;                 // body bytes handed over for the response
  std::array<char, 20> lengthDigits;           // a made content-length, until the head is framed
  std::optional<std::chrono::steady_clock::time_point> blockedSince;  // held at a closed window
};

}  // namespace troupe::http
