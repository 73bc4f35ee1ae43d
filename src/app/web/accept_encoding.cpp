/*
 * Reads an Accept-Encoding header into one weight per coding and picks the coding for a response.
 * parse splits the list at commas, reads weights in thousandths through qvalue, and settles the
 * unnamed codings only after the whole list is read, so the place of "*" in it does not matter.
 * choose then compares the stored weights among the codings the caller offers.
 */
#include "app/web/accept_encoding.hpp"

namespace troupe::app::web {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Folds only `a`, so `b` must already be lower case, as the literals passed by parse are.
bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A qvalue: "0" or "1" with up to three decimals, "1" only with zeros; in thousandths.
std::optional<std::uint16_t> qvalue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  std::uint16_t value = text[0] == '1' ? 1000 : 0;
  if (text.size() == 1) return value;
  // Five characters is the longest form, as in "0.125"; "0." passes too and reads as 0.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  std::uint16_t scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9' || (value == 1000 && c != '0')) return std::nullopt;
    // The scale runs 100, 10, 1 over the decimals: "0.75" gives 700 + 50 = 750.
    value = static_cast<std::uint16_t>(value + (c - '0') * scale);
    scale /= 10;
  }
  return value;
}

}  // namespace

std::string_view codingToken(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli:
      return "br";
    case ContentCoding::Gzip:
      return "gzip";
    case ContentCoding::Identity:
      break;
  }
  return {};
}

AcceptEncoding AcceptEncoding::parse(std::optional<std::string_view> header) {
  AcceptEncoding accept;
  if (!header) return accept;
  // Empty means not named, which differs from a weight of 0: in "br;q=0, *" Brotli stays at 0
  // while gzip takes 1000 from "*".
  std::optional<std::uint16_t> brotli, gzip, identity, any;
  std::string_view list = *header;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::size_t semicolon = item.find(';');
    std::string_view coding = trimmed(item.substr(0, semicolon));
    if (coding.empty()) continue;
    std::uint16_t weight = 1000;
    if (semicolon != std::string_view::npos) {
      // Only a weight may follow; an item whose weight cannot be read says nothing.
      std::string_view parameter = trimmed(item.substr(semicolon + 1));
      if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
          parameter[1] != '=') {
        continue;
      }
      auto q = qvalue(trimmed(parameter.substr(2)));
      if (!q) continue;
      weight = *q;
    }
    if (sameFolded(coding, "br")) {
      // A coding listed twice keeps its last readable weight.
      brotli = weight;
    } else if (sameFolded(coding, "gzip") || sameFolded(coding, "x-gzip")) {
      gzip = weight;
    } else if (sameFolded(coding, "identity")) {
      identity = weight;
    } else if (coding == "*") {
      any = weight;
    }
  }
  // "*" stands for every coding the header does not name, identity among them.
  accept.brotli_ = brotli.value_or(any.value_or(0));
  accept.gzip_ = gzip.value_or(any.value_or(0));
  // Identity falls back to 1000 rather than 0, so "gzip;q=0.5" alone leaves identity ahead of
  // gzip.
  accept.identity_ = identity.value_or(any.value_or(1000));
  return accept;
}

std::uint16_t AcceptEncoding::weight(ContentCoding coding) const {
  switch (coding) {
    case ContentCoding::Brotli:
      return brotli_;
    case ContentCoding::Gzip:
      return gzip_;
    case ContentCoding::Identity:
      break;
  }
  return identity_;
}

std::optional<ContentCoding> AcceptEncoding::choose(bool brotliOffered, bool gzipOffered) const {
  std::optional<ContentCoding> best;
  // Starting at 0 with a strict comparison keeps refused codings out: after "*;q=0" alone, nothing
  // is chosen, not even identity.
  std::uint16_t bestWeight = 0;
  // In order of preference, so a later one must weigh more to win.
  auto consider = [&](ContentCoding coding, bool offered) {
    std::uint16_t w = weight(coding);
    if (offered && w > bestWeight) {
      best = coding;
      bestWeight = w;
    }
  };
  consider(ContentCoding::Brotli, brotliOffered);
  consider(ContentCoding::Gzip, gzipOffered);
  consider(ContentCoding::Identity, true);
  return best;
}

}  // namespace troupe::app::web
