// One request stream parsed whole and again cut into pieces the input chooses, under tolerant and
// under strict rules: the parser must send the session the same things however the bytes
// arrive.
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

void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size()) + ':';
  out += field;
}

// What a session could read from the parser, in order. Consecutive body pieces are joined,
// since where a body is cut depends on how its bytes arrived.
class Log : public RequestSink {
 public:
  void deliver(std::shared_ptr<const HttpMessage> m) override {
    std::string& e = events.emplace_back("D");
    for (const std::string* f :
         {&m->method, &m->protocol, &m->url.scheme, &m->url.user, &m->url.password, &m->url.host,
          &m->url.path, &m->url.query, &m->url.fragment, &m->username, &m->password}) {
      put(e, *f);
    }
    put(e, std::to_string(m->url.port) + '/' + std::to_string(int(m->transferMode)) + '/' +
               std::to_string(m->bodyFollows) + '/' +
               std::to_string(m->refusal ? m->refusal->code : 0));
    for (const auto& [name, value] : m->headers) put(e, name + ':' + value);
  }
  void bodyChunk(ByteSequence data) override {
    if (data.empty()) __builtin_trap();  // the session is promised non-empty pieces
    if (events.empty() || events.back()[0] != 'B') events.emplace_back("B");
    events.back() += data.view();
  }
  void bodyEnd() override { events.emplace_back("E"); }

  std::vector<std::string> events;
};

struct Outcome {
  std::vector<std::string> events;
  ParseResult result;
  ParserState state;
  std::size_t left;  // bytes still buffered; only comparable when all input went in
  bool operator==(const Outcome&) const = default;
};

// One parse per piece, as the connection does, stopping at a failure (the connection closes).
Outcome feed(std::string_view input, const std::vector<std::size_t>& pieces, RequestRules rules) {
  auto log = std::make_shared<Log>();
  RequestParser parser(log, nullptr, rules);
  ReadBuffer buffer;
  ParseResult result = ParseResult::Ok;
  for (std::size_t i = 0; i <= pieces.size() && result == ParseResult::Ok; ++i) {
    std::size_t n = i < pieces.size() ? std::min(pieces[i], input.size()) : input.size();
    buffer.append(ByteSequence(std::string(input.substr(0, n))));
    input.remove_prefix(n);
    result = parser.parse(buffer);
  }
  std::size_t left = result == ParseResult::Ok ? buffer.size() : 0;
  return {std::move(log->events), result, parser.state(), left};
}

}  // namespace

// Input: a first byte, then the bytes received. Below 128 it is a count k (mod 8) of piece
// lengths of one byte each that follow it (0 makes an empty block), the last piece taking what
// they leave; from 128 up every piece is (byte mod 16) + 1 long, so hundreds of blocks queue up.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t k = data[0] < 128 ? data[0] % 8 : 0;
  if (size < 1 + k) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1 + k), size - 1 - k);
  std::vector<std::size_t> pieces(data + 1, data + 1 + k);
  if (data[0] >= 128) pieces.assign(input.size() / (data[0] % 16 + 1), data[0] % 16 + 1);
  for (RequestRules rules : {RequestRules::Tolerant, RequestRules::Strict}) {
    if (!(feed(input, {}, rules) == feed(input, pieces, rules))) __builtin_trap();
  }
  return 0;
}
