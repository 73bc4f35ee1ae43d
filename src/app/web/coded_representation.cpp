#include "app/web/coded_representation.hpp"

#include <string>

#include "app/resolved_target.hpp"
#include "app/web/web_types.hpp"

namespace troupe::app::web {

namespace {

// The regular file `rel` followed by `ending`, opened, when there is one in the served
// directory beside `file`.
std::unique_ptr<files::File> siblingOf(std::string_view rel, const files::File& file,
                                       std::string_view ending, OpenFileCache* cache) {
  if (cache && cache->missingBeside(file, ending)) return nullptr;
  std::string name(rel);
  name += ending;
  const files::ScopedPath& served = servedDirectory();
  auto path = files::ScopedPath::fromBase(served, name, served.caps());
  if (!path) return nullptr;
  auto sibling = cache ? cache->openFile(*path) : files::File::openRead(*path);
  if (sibling->state() != files::FileState::Ok) return nullptr;
  return sibling;
}

bool endsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

}  // namespace

CodedRepresentation CodedRepresentation::choose(const http::HttpMessage& request,
                                                std::string_view rel, const files::File& file,
                                                std::string_view type, bool compress,
                                                OpenFileCache* cache) {
  CodedRepresentation chosen;
  AcceptEncoding accept = AcceptEncoding::parse(request.headerAnyCase("Accept-Encoding"));
  // A file that is itself a compressed form has no siblings of its own to look for. Every
  // other file's are, even for a client that takes neither coding: its answer must still say
  // that it varies, or a cache in between would hand the file as it is to everyone. The open
  // files kept by the web mode remember names that are missing, so the look costs no call.
  bool lookForSiblings = !endsWith(rel, ".br") && !endsWith(rel, ".gz");
  auto brotli = lookForSiblings ? siblingOf(rel, file, ".br", cache) : nullptr;
  auto gzip = lookForSiblings ? siblingOf(rel, file, ".gz", cache) : nullptr;
  bool textual = WebTypes::compressible(type);
  bool siblings = brotli || gzip;
  chosen.vary = siblings || (compress && textual);
  if (!chosen.vary) {
    chosen.acceptable = accept.weight(ContentCoding::Identity) > 0;
    return chosen;
  }
  if (siblings) {
    auto coding = accept.choose(brotli != nullptr, gzip != nullptr);
    if (!coding) {
      chosen.acceptable = false;
      return chosen;
    }
    chosen.coding = *coding;
    if (*coding == ContentCoding::Brotli) chosen.sibling = std::move(brotli);
    if (*coding == ContentCoding::Gzip) chosen.sibling = std::move(gzip);
    return chosen;
  }
  // A body of no known length needs HTTP/1.1's chunks or HTTP/2's frames; a range is of the file
  // as it is.
  bool framesUnknownLength = request.protocol == "HTTP/1.1" || request.protocol == "HTTP/2.0";
  bool codable = file.statSize() > compressAbove && framesUnknownLength &&
                 !request.headerAnyCase("Range");
  auto coding = accept.choose(codable, codable);
  if (!coding) {
    chosen.acceptable = false;
    return chosen;
  }
  chosen.coding = *coding;
  chosen.onTheFly = *coding != ContentCoding::Identity;
  return chosen;
}

}  // namespace troupe::app::web
