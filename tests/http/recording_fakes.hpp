#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/http_message.hpp"
#include "http/session_ref.hpp"
#include "net/byte_sequence.hpp"
#include "net/connection.hpp"

namespace troupe::http::testing {

/// A connection that keeps every write, in order, and nothing else.
class RecordingConnection : public net::Connection {
 public:
  void write(net::ByteSequence data) override { writes.push_back(std::move(data)); }
  void mute() override {}
  void unmute() override {}
  void dispose() override {}

  /// Each write's bytes as text.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& w : writes) out.emplace_back(w.view());
    return out;
  }

  std::vector<net::ByteSequence> writes;
};

/// A session reference that logs writes and finishes as one ordered list of events.
class RecordingSession : public SessionRef {
 public:
  void respond(std::shared_ptr<const HttpMessage>) override { events.emplace_back("respond"); }
  void write(net::ByteSequence data) override {
    events.emplace_back(data.view());
    writes.push_back(std::move(data));
  }
  void finish() override { events.emplace_back("<finish>"); }
  void continueBody() override { events.emplace_back("<continue>"); }
  void abandon() override { events.emplace_back("<abandon>"); }

  std::vector<std::string> events;
  std::vector<net::ByteSequence> writes;
};

}  // namespace troupe::http::testing
