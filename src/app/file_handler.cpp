#include "app/file_handler.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "files/root.hpp"
#include "files/scoped_path.hpp"

namespace troupe::app {

namespace {

using http::ByteSequence;

// Percent escapes decoded. Nothing when an escape is cut short or not hexadecimal, or when the
// result holds a NUL, which the system calls would take for the end of the name.
std::optional<std::string> percentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex(text[i + 1]);
    int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// A link that a browser sends back byte for byte: unreserved bytes and the "/" between segments
// stay, every other byte becomes %XX, so names with spaces, "%", "?", "#" or UTF-8 survive. The
// bytes that stay go in runs, as most names are nothing but such bytes.
void appendLinkEncoded(std::string& out, std::string_view text) {
  constexpr char digits[] = "0123456789ABCDEF";
  auto keep = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
  };
  std::size_t run = 0;  // where the current run of kept bytes began
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (keep(text[i])) continue;
    out.append(text, run, i - run);
    auto byte = static_cast<unsigned char>(text[i]);
    char escape[3] = {'%', digits[byte >> 4], digits[byte & 0xF]};
    out.append(escape, 3);
    run = i + 1;
  }
  out.append(text, run);
}

// Text placed in the listing page, so a file name can never become markup; plain runs of the
// name go in whole.
void appendHtmlEscaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text, run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(text, run);
}

// True when `text` ends with `ending` (lower case), the text's letters taken in any case.
bool endsWithFolded(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size()) return false;
  std::string_view tail = text.substr(text.size() - ending.size());
  for (std::size_t i = 0; i < ending.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i]) return false;
  }
  return true;
}

std::string contentTypeFor(std::string_view text) {
  constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},
      {".txt", "text/plain"},
      {".json", "text/plain"},
      {".js", "application/javascript"},
  };
  for (const auto& [ending, type] : types) {
    if (endsWithFolded(text, ending)) return std::string(type);
  }
  return "application/octet-stream";
}

files::ScopedPath rooted(std::string_view text) {
  return files::ScopedPath::fromRoot(files::Root{}, text, files::PathCaps::all());
}

// The served directory, worked out once.
const files::ScopedPath& served() {
  static const files::ScopedPath path = rooted(".");
  return path;
}

}  // namespace

FileHandler::FileHandler(std::shared_ptr<const Environment> env,
                         std::shared_ptr<http::SessionRef> session)
    : env_(std::move(env)), session_(std::move(session)) {}

void FileHandler::handleRequest(std::shared_ptr<const http::HttpMessage> request) {
  // The path goes out as received, whatever becomes of the request.
  const std::string& path = request->url.path;
  if (env_->out) env_->out->print(path);

  // The previous exchange has finished before a new request arrives, so its file is done with.
  file_.reset();
  sent_.reset();
  remaining_ = 0;
  waiting_ = false;
  // The response is made when a request comes and lives in this call until it is handed over: an
  // idle connection holds no record.
  auto response = http::HttpMessage::response(http::HttpStatus::OK);

  if (path == "/") {
    std::optional<files::ScopedPath> dir;
    if (env_->hasRoot()) dir = served();
    listDirectory(*response, dir, ".", "");
  } else {
    answer(*response, path.empty() ? std::string_view() : std::string_view(path).substr(1));
  }
  handOver(std::move(response));
}

void FileHandler::answer(http::HttpMessage& response, std::string_view rawRel) {
  auto rel = percentDecoded(rawRel);
  if (!rel || !env_->hasRoot()) {
    response.addBodyChunk(ByteSequence::literal("Error opening file"));
    return;
  }
  // Most requests name a regular file, so that is tried first: opening it and taking the status
  // of what was opened is one walk of the path, where asking what the path is first takes two
  // more (the served directory and the path). Whatever else the path is, or fails to be, is
  // settled below as before. The joined path keeps the same containment check as infoAt's.
  if (auto path = files::ScopedPath::fromBase(served(), *rel, served().caps())) {
    auto file = files::File::openShared(std::move(*path));
    if (file->state() == files::FileState::Ok) {
      serveFile(response, std::move(file), *rel);
      return;
    }
  }
  // infoAt joins the decoded text onto the served directory and refuses whatever lands outside
  // it; the path it checked is the one opened or listed below.
  auto base = files::Directory::open(served());
  auto info = base ? base->infoAt(*rel) : std::nullopt;
  if (!info) {
    response.addBodyChunk(ByteSequence::literal("Error opening file"));
    return;
  }
  if (info->isDirectory) {
    listDirectory(response, info->path, *rel, *rel);
    return;
  }
  auto file = files::File::openShared(info->path);
  if (file->state() != files::FileState::Ok) {
    response.addBodyChunk(ByteSequence::literal("File not found"));
    return;
  }
  serveFile(response, std::move(file), *rel);
}

void FileHandler::serveFile(http::HttpMessage& response, std::shared_ptr<files::File> file,
                            std::string_view rel) {
  // The size comes from the status taken of the open descriptor: no further calls.
  std::uint64_t size = file->statSize();
  response.session = session_;
  response.addHeader("Content-type", contentTypeFor(rel));
  response.setLength(size);
  file_ = std::move(file);
  produced_ = 0;
  remaining_ = size;
}

void FileHandler::listDirectory(http::HttpMessage& response,
                                const std::optional<files::ScopedPath>& path,
                                std::string_view dirText, std::string_view linkPrefix) {
  response.addHeader("Content-type", "text/html");
  // The page is gathered into one piece: the same bytes as row by row, in one write.
  std::string page;
  auto refuse = [&] {
    page += "Hello, this is ";
    appendHtmlEscaped(page, dirText);
    response.addBodyChunk(ByteSequence(std::move(page)));
  };
  auto dir = path ? files::Directory::open(*path) : std::nullopt;
  // Each entry is examined as the listing is read, relative to it (what infoAt of the name
  // gives, without a walk of the whole path per entry).
  auto entries = dir ? dir->listing() : std::nullopt;
  if (!entries) {
    refuse();
    return;
  }
  // std::string orders by unsigned bytes, so a prefix sorts first and "B" before "a". The
  // order is sorted, not the entries: each is a name and its information, costly to move.
  std::vector<const files::DirectoryEntry*> order;
  order.reserve(entries->size());
  for (const auto& entry : *entries) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const files::DirectoryEntry* a, const files::DirectoryEntry* b) {
              return a->name < b->name;
            });

  std::string hrefBase = "/";
  if (!linkPrefix.empty()) {
    appendLinkEncoded(hrefBase, linkPrefix);
    hrefBase += '/';
  }
  page.reserve(64 + entries->size() * 64);
  page += "<table border=\"0\">";
  for (const files::DirectoryEntry* entry : order) {
    const auto& [name, info] = *entry;
    if (!info) {
      refuse();
      return;
    }
    page += "<tr><td><a href=\"";
    page += hrefBase;
    appendLinkEncoded(page, name);
    page += "\">";
    appendHtmlEscaped(page, name);
    if (info->isDirectory) page += '/';
    page += "</a> </td><td>";
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, info->size).ptr;
    page.append(digits, end);
    page += "</td></tr>\n";
  }
  page += "</table>";
  response.addBodyChunk(ByteSequence(std::move(page)));
}

void FileHandler::handOver(std::shared_ptr<http::HttpMessage> response) {
  sent_ = std::move(response);
  // Only a body still to be read needs the record here; otherwise the session alone holds it.
  if (!file_) {
    session_->respond(std::move(sent_));
    return;
  }
  session_->respond(sent_);
}

void FileHandler::needBody() {
  if (!file_) return;
  waiting_ = false;
  produceWindow();
}

void FileHandler::produceWindow() {
  if (produced_ + remaining_ > sentFromFileAbove) {
    produceRuns();
    return;
  }
  // A window at a time keeps what this connection holds in memory bounded however large the
  // file: the next window is read only after the session has taken its queued messages.
  for (std::size_t n = 0; n < windowPieces && remaining_ > 0; ++n) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, remaining_));
    auto storage = std::make_shared_for_overwrite<char[]>(want);
    char* bytes = storage.get();
    std::size_t got = file_->readInto({bytes, want});
    if (got == 0) break;  // the file ended early (it shrank) or the read failed
    remaining_ -= got;
    produced_ += got;
    // The piece is handed on as read: the connection sends from this very buffer.
    sent_->sendBodyChunk(ByteSequence::shared(std::move(storage), bytes, got));
  }
  // Never more than the declared length, even if the file has grown since; a body cut short
  // still ends, and the session, counting the bytes, closes the connection after it.
  if (remaining_ == 0 || file_->state() != files::FileState::Ok) {
    endBody();
    return;
  }
  afterWindow();
}

// The same window of pieces, each a run of the file left where it is. The file's size is taken
// again first, so a file that has shrunk ends its body where the file now ends, as a read would
// have found.
void FileHandler::produceRuns() {
  std::uint64_t size = file_->size();
  auto fd = file_->descriptor();
  std::uint64_t available = size > produced_ ? size - produced_ : 0;
  for (std::size_t n = 0; n < windowPieces && remaining_ > 0 && available > 0 && fd; ++n) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({pieceSize, remaining_, available}));
    sent_->sendBodyChunk(ByteSequence::inFile(file_, *fd, produced_, want));
    produced_ += want;
    remaining_ -= want;
    available -= want;
  }
  if (remaining_ == 0 || available == 0 || !fd || file_->state() != files::FileState::Ok) {
    endBody();
    return;
  }
  afterWindow();
}

void FileHandler::afterWindow() {
  if (throttled_) {
    waiting_ = true;
    return;
  }
  session_->continueBody();
}

void FileHandler::endBody() {
  file_.reset();
  produced_ = 0;
  remaining_ = 0;
  waiting_ = false;
  sent_->finishBody();
  sent_.reset();
}

void FileHandler::unthrottled() {
  throttled_ = false;
  if (!waiting_ || !file_) return;
  waiting_ = false;
  produceWindow();
}

void FileHandler::cancelled() {
  // The connection is gone: nothing more is read, and the descriptor goes now.
  file_.reset();
  sent_.reset();
  remaining_ = 0;
  waiting_ = false;
}

}  // namespace troupe::app
