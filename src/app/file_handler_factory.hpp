#pragma once

#include <memory>

#include "app/environment.hpp"
#include "http/request_handler.hpp"
#include "http/session_ref.hpp"

namespace troupe::app {

/// Makes the FileHandler of each exchange. Immutable and shared by the server and every session.
class FileHandlerFactory final : public http::HandlerFactory {
 public:
  /// A factory whose handlers serve with the authority and console of `env`.
  explicit FileHandlerFactory(std::shared_ptr<const Environment> env) : env_(std::move(env)) {}

  /// A new FileHandler answering for `session`.
  std::unique_ptr<http::RequestHandler> makeHandler(
      std::shared_ptr<http::SessionRef> session) const override;

 private:
  std::shared_ptr<const Environment> env_;
};

}  // namespace troupe::app
