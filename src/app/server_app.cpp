/*
 * Turns the port and limit arguments into a started server. create posts one turn to the actor;
 * there onCreate falls back to port "3000" and a limit of 1000, gives up with a console line when
 * the root authority is absent, and otherwise prints the banner and calls the starter.
 */
#include "app/server_app.hpp"

#include "app/server_startup.hpp"

#include <string>

namespace troupe::app {

std::optional<std::uint64_t> parseLimit(std::string_view text) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  unsigned base = 10;
  std::size_t i = 0;
  // A digit must be able to follow the prefix: a bare "0x" is read as decimal, stops at the "x"
  // and is refused at the end.
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    i = 2;
  } else if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A') + 10;
    } else {
      break;
    }
    if (d >= base) break;
    // Tested before multiplying, so the value cannot wrap: in decimal, 1844674407370955161 still
    // takes a 5 but not a 6.
    if (value > (UINT64_MAX - d) / base) return std::nullopt;
    value = value * base + d;
    digits = true;
  }
  if (!digits || i != text.size()) return std::nullopt;
  return value;
}

ServerApp::ServerApp(runtime::Runtime& runtime, runtime::Executor executor)
    : Actor(std::move(executor)),
      starter_([&runtime](std::shared_ptr<const Environment> env, const std::string& port,
                          std::uint64_t limit) { startServer(runtime, std::move(env), port, limit); }) {}

void ServerApp::onCreate(std::shared_ptr<const Environment> env) {
  const auto& args = env->args;
  std::string port = args.size() >= 2 ? args[1] : "3000";
  std::uint64_t limit = 1000;
  if (args.size() >= 3) {
    // Text that does not parse leaves the limit at 1000, without a message.
    if (auto parsed = parseLimit(args[2])) limit = *parsed;
  }
  if (!env->hasRoot()) {
    env->out->print(std::string("unable to use network"));
    return;
  }
  // Printed before the server is started; startServer builds it behind this line, so nothing the
  // server prints can reach the console first.
  env->out->print("Listening at port " + port);
  starter_(env, port, limit);
}

}  // namespace troupe::app
