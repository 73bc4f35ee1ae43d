#pragma once

#include "http/byte_sequence.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace troupe::app {

/// The actor that writes lines to one standard stream. Lines are gathered while more are queued
/// and written together once the mailbox holds no further line, so a busy server makes few
/// writes and an idle one shows each line at once.
class ConsoleStream : public runtime::Actor<ConsoleStream> {
 public:
  /// A console stream bound to file descriptor `fd` (1 for standard output, 2 for error).
  ConsoleStream(runtime::Executor executor, int fd);
  /// Writes whatever is still gathered.
  ~ConsoleStream();

  /// Writes the bytes and "\n".
  void print(http::ByteSequence data);
  /// Writes the text and "\n".
  void print(std::string text) { print(http::ByteSequence(std::move(text))); }

 private:
  void onPrint(http::ByteSequence data);
  void onFlush();
  void writeOut();

  int fd_;
  std::string buffer_;
  bool flushQueued_ = false;
};

}  // namespace troupe::app
