#pragma once

// A response read off the wire, split into its status line, header fields and body.

#include <map>
#include <optional>
#include <string>

namespace troupe::testing {

struct WebReply {
  std::string statusLine;
  std::map<std::string, std::string> headers;  // as written, one value per name
  std::string body;
  bool complete = false;  // a whole head arrived

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }

  static WebReply parse(const std::string& raw) {
    WebReply reply;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    reply.complete = true;
    std::string head = raw.substr(0, end + 2);
    reply.body = raw.substr(end + 4);
    std::size_t at = head.find("\r\n");
    reply.statusLine = head.substr(0, at);
    at += 2;
    while (at < head.size()) {
      std::size_t lineEnd = head.find("\r\n", at);
      std::string line = head.substr(at, lineEnd - at);
      std::size_t colon = line.find(": ");
      if (colon != std::string::npos) reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
      at = lineEnd + 2;
    }
    return reply;
  }
};

}  // namespace troupe::testing
