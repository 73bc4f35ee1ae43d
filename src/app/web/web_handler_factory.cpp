/*
 * Loads the type table once and lends it, with the environment, to each handler made.
 */
#include "app/web/web_handler_factory.hpp"

#include "app/web/web_handler.hpp"

namespace troupe::app::web {

// `env_` is declared before `types_` and so set first; by then the parameter has been moved from.
WebHandlerFactory::WebHandlerFactory(std::shared_ptr<const Environment> env,
                                     std::size_t keptFiles)
    : env_(std::move(env)),
      types_(WebTypes::load("/etc/mime.types", env_->webOptions.types)),
      keptFiles_(keptFiles) {}

std::unique_ptr<http::RequestHandler> WebHandlerFactory::makeHandler(
    std::shared_ptr<http::SessionRef> session) const {
  return std::make_unique<WebHandler>(*env_, std::move(session), *types_, keptFiles_);
}

}  // namespace troupe::app::web
