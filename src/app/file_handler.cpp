#include "app/file_handler.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "app/content_types.hpp"
#include "app/html_text.hpp"
#include "app/resolved_target.hpp"
#include "files/scoped_path.hpp"
#include "runtime/message_pool.hpp"

namespace troupe::app {

namespace {

using net::ByteSequence;

}  // namespace

std::shared_ptr<http::HttpMessage> FileHandler::answer(const http::HttpMessage& request) {
  const std::string& path = request.url.path;
  auto response = http::HttpMessage::response(http::HttpStatus::OK);
  if (path == "/") {
    std::optional<files::ScopedPath> dir;
    if (env_->hasRoot()) dir = servedDirectory();
    listDirectory(*response, dir, ".", "");
  } else {
    answerPath(*response, path.empty() ? std::string_view() : std::string_view(path).substr(1),
               request.method == "HEAD");
  }
  return response;
}

void FileHandler::answerPath(http::HttpMessage& response, std::string_view rawRel,
                             bool headOnly) {
  using Kind = ResolvedTarget::Kind;
  if (!env_->hasRoot()) {
    response.addBodyChunk(ByteSequence::literal("Error opening file"));
    return;
  }
  ResolvedTarget target = resolveTarget(rawRel);
  switch (target.kind) {
    case Kind::Undecodable:
    case Kind::Outside:
    case Kind::Missing:
      response.addBodyChunk(ByteSequence::literal("Error opening file"));
      return;
    case Kind::Unreadable:
      response.addBodyChunk(ByteSequence::literal("File not found"));
      return;
    case Kind::Directory:
      listDirectory(response, target.info->path, target.rel, target.rel);
      return;
    case Kind::File:
      break;
  }
  // The size comes from the status taken of the open descriptor: no further calls.
  std::uint64_t size = target.file->statSize();
  response.addHeader("Content-type", std::string(contentTypeFor(target.rel)));
  response.setLength(size);
  // A file of one piece or less is read now and goes with the head, as the body the head
  // declares: the same bytes as a body produced later, without the messages that would carry it.
  // A HEAD answer never reads the file; a read that falls short (the file has shrunk) leaves the
  // body to be produced later, which ends it where the file now ends.
  if (size <= pieceSize && !headOnly && readWhole(response, *target.file, size)) return;
  response.session = session_;
  file_ = std::move(target.file);
}

bool FileHandler::readWhole(http::HttpMessage& response, files::File& file, std::uint64_t size) {
  auto want = static_cast<std::size_t>(size);
  if (want != 0) {
    // Let go of once sent, on this worker: from its pool.
    auto storage = std::allocate_shared_for_overwrite<char[]>(runtime::PoolAllocator<char>(), want);
    char* bytes = storage.get();
    if (file.readAt(0, {bytes, want}) != want) return false;
    response.bodyChunks.push_back(ByteSequence::shared(std::move(storage), bytes, want));
  }
  // The head already carries the length, so nothing else of it changes.
  response.transferMode = http::TransferMode::Buffered;
  return true;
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

}  // namespace troupe::app
