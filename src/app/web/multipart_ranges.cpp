/*
 * Lays out a multipart body without reading any file bytes: each run pairs a generated head with
 * an offset and length in the file. make adds up the length as it goes, so it must count exactly
 * the bytes placed in the runs.
 */
#include "app/web/multipart_ranges.hpp"

#include <random>

namespace troupe::app::web {

MultipartRanges MultipartRanges::make(std::span<const ByteRange> parts,
                                      std::string_view partType, std::uint64_t size,
                                      std::string_view boundary) {
  MultipartRanges body;
  body.contentType = "multipart/byteranges; boundary=";
  body.contentType += boundary;
  body.runs.reserve(parts.size() + 1);
  const std::string total = std::to_string(size);
  bool first = true;
  for (const ByteRange& part : parts) {
    // The line break before a delimiter belongs to the delimiter, so the first part has none.
    std::string head = first ? "--" : "\r\n--";
    first = false;
    head += boundary;
    head += "\r\nContent-Type: ";
    head += partType;
    head += "\r\nContent-Range: bytes ";
    head += std::to_string(part.first);
    head += '-';
    // The last position is inclusive: first 500 with length 100 gives "500-599". A part needs at
    // least one byte, or the subtraction would name a position before its start.
    head += std::to_string(part.first + part.length - 1);
    head += '/';
    head += total;
    head += "\r\n\r\n";
    // Counted before the push_back below, which moves head away.
    body.length += head.size() + part.length;
    body.runs.push_back(BodyRun{net::ByteSequence(std::move(head)), part.first, part.length});
  }
  std::string close = "\r\n--";
  close += boundary;
  close += "--\r\n";
  body.length += close.size();
  body.runs.push_back(BodyRun{net::ByteSequence(std::move(close)), 0, 0});
  return body;
}

std::string MultipartRanges::newBoundary() {
  // One generator per worker, seeded once: answers on different workers never share one.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  constexpr char hex[] = "0123456789abcdef";
  std::string boundary(20, '0');
  std::uint64_t bits = generator();
  std::uint64_t more = generator();
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    // One 64-bit draw yields 16 hex digits of four bits, so the last four come from the second.
    // The reference lets the shift consume the chosen draw.
    std::uint64_t& from = i < 16 ? bits : more;
    boundary[i] = hex[from & 0xF];
    from >>= 4;
  }
  return boundary;
}

}  // namespace troupe::app::web
