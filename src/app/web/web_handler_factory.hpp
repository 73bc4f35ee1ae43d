#pragma once

#include <cstddef>
#include <memory>

#include "app/environment.hpp"
#include "app/web/web_types.hpp"
#include "http/request_handler.hpp"
#include "http/session_ref.hpp"

namespace troupe::app::web {

/// Makes the WebHandler of each exchange. Immutable and shared by the server and every session.
class WebHandlerFactory final : public http::HandlerFactory {
 public:
  /// A factory whose handlers serve with the authority, console and options of `env`, each
  /// worker keeping up to `keptFiles` files open across requests (0: none); reads the system's
  /// type list once, here.
  explicit WebHandlerFactory(std::shared_ptr<const Environment> env, std::size_t keptFiles = 0);

  /// A new WebHandler answering for `session`.
  std::unique_ptr<http::RequestHandler> makeHandler(
      std::shared_ptr<http::SessionRef> session) const override;

  /// Strict: a web handler answers a refused request with its status.
  http::RequestRules requestRules() const override { return http::RequestRules::Strict; }

 private:
  std::shared_ptr<const Environment> env_;
  std::shared_ptr<const WebTypes> types_;
  std::size_t keptFiles_;
};

}  // namespace troupe::app::web
