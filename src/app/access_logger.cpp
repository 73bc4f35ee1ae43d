#include "app/access_logger.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace troupe::app {

namespace {

// A field between double quotes: quotes, backslashes and bytes that are not printable ASCII
// are escaped, so a request can neither end the field early nor break the line.
void appendQuoted(std::string& out, std::string_view text) {
  constexpr char digits[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

// A bare field: "-" when empty, and never a space or control byte that would shift the fields.
void appendBare(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    out += (byte <= 0x20 || byte >= 0x7f || c == '"') ? '_' : c;
  }
}

// "[20/Dec/2026:15:04:05 +0000]": always UTC, like the server's other times. Made once a second
// on each worker: every line of that second shares it, and the time-zone lock that gmtime_r
// takes is not met on every request.
void appendTime(std::string& out, std::time_t when) {
  thread_local std::time_t madeFor = -1;
  thread_local std::string made;
  if (when != madeFor) {
    constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d +0000]", tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    made = text;
    madeFor = when;
  }
  out += made;
}

}  // namespace

int AccessLogger::openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::shared_ptr<AccessLogger> AccessLogger::onFile(runtime::Executor executor, int fd,
                                                   std::string path) {
  // The descriptor stays open for the rest of the process, or until a reopen replaces it: lines
  // still on their way from the workers may reach the stream after the last logger has gone,
  // and the stream writes what it holds as the process ends.
  auto logger =
      std::make_shared<AccessLogger>(std::make_shared<ConsoleStream>(
          std::move(executor), fd, ConsoleStream::serverWindow));
  logger->path_ = std::move(path);
  return logger;
}

std::optional<std::string> AccessLogger::reopen() {
  if (path_.empty()) return std::nullopt;
  int fd = openForAppend(path_);
  if (fd < 0) {
    return "cannot reopen log file " + path_ + ": " + std::strerror(errno) +
           "; the lines go on to the file already open";
  }
  // The stream writes what it already holds to the old file before it takes the new one.
  stream_->switchTo(fd);
  return std::nullopt;
}

void AccessLogger::log(const std::string& clientName, std::uint64_t bodyBytes,
                       const std::shared_ptr<const http::HttpMessage>& request,
                       const std::shared_ptr<const http::HttpMessage>& response) {
  stream_->print(line(clientName, bodyBytes, *request, *response, std::time(nullptr)));
}

std::string AccessLogger::line(const std::string& clientName, std::uint64_t bodyBytes,
                               const http::HttpMessage& request, const http::HttpMessage& response,
                               std::time_t when) {
  std::string out;
  out.reserve(160);
  appendBare(out, clientName == "-" ? std::string_view() : std::string_view(clientName));
  out += " - ";
  appendBare(out, request.username);
  out += ' ';
  appendTime(out, when);
  out += ' ';
  std::string requestLine = request.method + " " + request.url.path;
  if (!request.url.query.empty()) requestLine += "?" + request.url.query;
  requestLine += " " + request.protocol;
  appendQuoted(out, requestLine);
  out += ' ';
  out += std::to_string(response.status);
  out += ' ';
  // The session counts the writes of a later body (and any request body, which a GET seldom
  // has); a Buffered body went out with the head and is its own size.
  std::uint64_t bytes =
      response.transferMode == http::TransferMode::Buffered ? response.bodySize : bodyBytes;
  if (request.method == "HEAD") bytes = 0;
  if (bytes == 0) {
    out += '-';
  } else {
    out += std::to_string(bytes);
  }
  out += ' ';
  appendQuoted(out, request.headerAnyCase("Referer").value_or("-"));
  out += ' ';
  appendQuoted(out, request.headerAnyCase("User-Agent").value_or("-"));
  return out;
}

}  // namespace troupe::app
