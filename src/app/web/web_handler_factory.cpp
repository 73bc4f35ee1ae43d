#include "app/web/web_handler_factory.hpp"

#include "app/web/web_handler.hpp"

namespace troupe::app::web {

std::unique_ptr<http::RequestHandler> WebHandlerFactory::makeHandler(
    std::shared_ptr<http::SessionRef> session) const {
  return std::make_unique<WebHandler>(env_, std::move(session), keptFiles_);
}

}  // namespace troupe::app::web
