#pragma once

#include "http/request_handler.hpp"

namespace troupe::app {

/// The request logger the server runs with: every finished exchange is dropped.
class DiscardLogger final : public http::RequestLogger {
 public:
  void log(const std::string&, std::uint64_t, const std::shared_ptr<const http::HttpMessage>&,
           const std::shared_ptr<const http::HttpMessage>&) override {}
};

}  // namespace troupe::app
