/*
 * Builds a fresh handler on every call from the factory's one Environment, passing on the session
 * reference.
 */
#include "app/file_handler_factory.hpp"

#include "app/file_handler.hpp"

namespace troupe::app {

std::unique_ptr<http::RequestHandler> FileHandlerFactory::makeHandler(
    std::shared_ptr<http::SessionRef> session) const {
  return std::make_unique<FileHandler>(*env_, std::move(session));
}

}  // namespace troupe::app
