// An Authorization header through the request parser. Raw values may be refused but never crash
// it; any text sent base64-encoded as Basic credentials comes back as its user and password.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.hpp"

namespace {

using namespace troupe::http;
using troupe::net::ByteSequence;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Records : public RequestSink {
 public:
  void deliver(std::shared_ptr<const HttpMessage> m) override { all.push_back(std::move(m)); }
  void bodyChunk(ByteSequence) override {}
  void bodyEnd() override {}
  std::vector<std::shared_ptr<const HttpMessage>> all;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\v\f\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string base64(std::string_view bytes, bool padded) {
  constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<std::uint8_t>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j <= n; ++j) out += letters[group >> (18 - 6 * j) & 63];
    if (padded) out.append(3 - n, '=');
  }
  return out;
}

// The request holding `value` as its Authorization header, and what parsing it gave.
std::vector<std::shared_ptr<const HttpMessage>> parse(std::string_view value, ParseResult& result) {
  auto records = std::make_shared<Records>();
  RequestParser parser(records, nullptr);
  ReadBuffer buffer;
  buffer.append(
      ByteSequence("GET / HTTP/1.1\r\nAuthorization: " + std::string(value) + "\r\n\r\n"));
  result = parser.parse(buffer);
  return records->all;
}

}  // namespace

// Input: a mode byte, then the text. Mode bit 0 sends the text raw; otherwise it is encoded, the
// scheme spelled in the case bits 1-2 choose, padded per bit 3, and a tab put in at mode >> 4.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  ParseResult result;
  if (mode & 1) {
    auto records = parse(text, result);
    // Kept to one header line, the value is refused only when empty or the word Basic alone.
    if (text.find('\n') != text.npos) return 0;
    std::string_view value = trim(text);
    std::string scheme = lowerCase(value.substr(0, value.find(' ')));
    bool refused = value.empty() || (scheme == "basic" && value.find(' ') == value.npos);
    check((result == ParseResult::SyntaxFailure) == refused && records.size() == !refused);
    if (refused) return 0;
    check(records[0]->header("Authorization") == value);
    check(scheme == "basic" || (records[0]->username.empty() && records[0]->password.empty()));
    return 0;
  }
  constexpr std::string_view schemes[] = {"Basic", "basic", "BASIC", "bAsIc"};
  std::string encoded = base64(text, mode & 8);
  // Tabs inside the encoded part are skipped by the decoder.
  if (std::size_t at = mode >> 4; at > 0 && at < encoded.size()) encoded.insert(at, "\t");
  std::string value = std::string(schemes[mode >> 1 & 3]) + " " + encoded;
  auto records = parse(value, result);
  // Empty text leaves the word alone, which has no encoded part: a malformed header.
  if (text.empty()) {
    check(result == ParseResult::SyntaxFailure && records.empty());
    return 0;
  }
  check(result == ParseResult::Ok && records.size() == 1);
  check(records[0]->header("Authorization") == value);
  std::size_t colon = text.find(':');
  std::string_view rest = colon == text.npos ? "" : text.substr(colon + 1);
  check(records[0]->username == text.substr(0, colon));
  check(records[0]->password == rest.substr(0, rest.find(':')));
  return 0;
}
