/*
 * Compares a connection's first bytes with the HTTP/2 preface and makes the serving notify once
 * the comparison is settled. Until then received bytes gather in start_ and the other callbacks
 * have no notify to reach. Afterwards chosen_ stays set and takes the callbacks directly.
 */
#include "http/protocol_choice_notify.hpp"

namespace troupe::http {

using net::ByteSequence;

void ProtocolChoiceNotify::accepted(net::TcpStream&) {}

bool ProtocolChoiceNotify::received(net::TcpStream& stream, ByteSequence data, std::size_t chunks) {
  if (chosen_) return chosen_->received(stream, std::move(data), chunks);
  std::string_view bytes = data.view();
  // An empty start_ means nothing is held back, so a first block is compared in place, uncopied.
  std::string_view start = start_.empty() ? bytes : (start_.append(bytes), std::string_view(start_));
  std::size_t compared = std::min(start.size(), Preface.size());
  // "PO" differs from "PR" and settles on HTTP/1.1 after two bytes; "PR" alone matches and waits.
  bool http2 = start.substr(0, compared) == Preface.substr(0, compared);
  // A beginning of the preface decides nothing yet: wait for the rest of it.
  if (http2 && compared < Preface.size()) {
    if (start_.empty()) start_.assign(bytes);
    return true;
  }
  chosen_ = make_(http2);
  chosen_->accepted(stream);
  // The held bytes already include this block, so they replace it; passing both would deliver it
  // twice.
  if (!start_.empty()) data = ByteSequence(std::move(start_));
  start_.clear();
  return chosen_->received(stream, std::move(data), chunks);
}

void ProtocolChoiceNotify::closed(net::TcpStream& stream) {
  if (chosen_) chosen_->closed(stream);
}

void ProtocolChoiceNotify::throttled(net::TcpStream& stream) {
  if (chosen_) chosen_->throttled(stream);
}

void ProtocolChoiceNotify::unthrottled(net::TcpStream& stream) {
  if (chosen_) chosen_->unthrottled(stream);
}

ByteSequence ProtocolChoiceNotify::sent(net::TcpStream& stream, ByteSequence data) {
  // Before the choice, data passes through unchanged.
  return chosen_ ? chosen_->sent(stream, std::move(data)) : data;
}

std::vector<ByteSequence> ProtocolChoiceNotify::sentAll(net::TcpStream& stream,
                                                        std::vector<ByteSequence> pieces) {
  if (chosen_) return chosen_->sentAll(stream, std::move(pieces));
  return ConnectionNotify::sentAll(stream, std::move(pieces));
}

void ProtocolChoiceNotify::sendingEnds(net::TcpStream& stream) {
  if (chosen_) chosen_->sendingEnds(stream);
}

// A peer that ends its stream before it has said which protocol it speaks is not served.
bool ProtocolChoiceNotify::peerEnded(net::TcpStream& stream) {
  return chosen_ && chosen_->peerEnded(stream);
}

}  // namespace troupe::http
