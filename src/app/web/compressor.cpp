#include "app/web/compressor.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace troupe::app::web {

namespace {

using net::ByteSequence;

// Coded bytes gathered into pieces of outputPiece bytes; each full piece goes on at once, the
// last when the stream ends.
class OutputPieces {
 public:
  // Room for at least one byte, in a fresh piece once the last was handed on.
  std::uint8_t* room(std::size_t& available) {
    if (!storage_) {
      storage_ = std::make_shared_for_overwrite<char[]>(Compressor::outputPiece);
      used_ = 0;
    }
    available = Compressor::outputPiece - used_;
    return reinterpret_cast<std::uint8_t*>(storage_.get() + used_);
  }
  // `left` bytes of the room are still free; a full piece goes on.
  void took(std::size_t left, const BodyEncoder::Sink& out) {
    used_ = Compressor::outputPiece - left;
    if (left == 0) flush(out);
  }
  void flush(const BodyEncoder::Sink& out) {
    if (!storage_ || used_ == 0) return;
    char* bytes = storage_.get();
    out(ByteSequence::shared(std::move(storage_), bytes, used_));
    storage_.reset();
    used_ = 0;
  }

 private:
  std::shared_ptr<char[]> storage_;
  std::size_t used_ = 0;
};

class BrotliCompressor final : public Compressor {
 public:
  explicit BrotliCompressor(BrotliEncoderState* state) : state_(state) {}
  ~BrotliCompressor() override { BrotliEncoderDestroyInstance(state_); }

  bool encode(std::string_view input, bool last, const Sink& out) override {
    auto* next = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t left = input.size();
    BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    for (;;) {
      std::size_t room = 0;
      std::uint8_t* at = pieces_.room(room);
      if (!BrotliEncoderCompressStream(state_, op, &left, &next, &room, &at, nullptr)) {
        return false;
      }
      pieces_.took(room, out);
      if (last ? BrotliEncoderIsFinished(state_) != 0
               : left == 0 && BrotliEncoderHasMoreOutput(state_) == 0) {
        break;
      }
    }
    if (last) pieces_.flush(out);
    return true;
  }

 private:
  BrotliEncoderState* state_;
  OutputPieces pieces_;
};

class GzipCompressor final : public Compressor {
 public:
  GzipCompressor() { std::memset(&stream_, 0, sizeof stream_); }
  ~GzipCompressor() override {
    if (ready_) deflateEnd(&stream_);
  }
  bool start() {
    // 15 window bits with 16 added: a gzip wrapper around a 32 KiB window.
    ready_ = deflateInit2(&stream_, gzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_;
  }

  bool encode(std::string_view input, bool last, const Sink& out) override {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      std::size_t room = 0;
      stream_.next_out = pieces_.room(room);
      stream_.avail_out = static_cast<uInt>(room);
      int result = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) return false;
      bool filled = stream_.avail_out == 0;
      pieces_.took(stream_.avail_out, out);
      if (last ? result == Z_STREAM_END : stream_.avail_in == 0 && !filled) break;
    }
    if (last) pieces_.flush(out);
    return true;
  }

 private:
  z_stream stream_;
  bool ready_ = false;
  OutputPieces pieces_;
};

}  // namespace

std::unique_ptr<Compressor> Compressor::make(ContentCoding coding, std::uint64_t sizeHint) {
  if (coding == ContentCoding::Gzip) {
    auto gzip = std::make_unique<GzipCompressor>();
    if (!gzip->start()) return nullptr;
    return gzip;
  }
  if (coding != ContentCoding::Brotli) return nullptr;
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return nullptr;
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, brotliQuality);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, brotliWindowBits);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  // The size lets the coder size its tables to the body rather than to its largest window.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeHint, 1u << 30)));
  return std::make_unique<BrotliCompressor>(state);
}

}  // namespace troupe::app::web
