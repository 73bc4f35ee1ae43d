/*
 * Checks which coding is chosen from an Accept-Encoding header and the coded forms on offer. Each
 * row is parsed and then asked to choose; an empty result means that not even the uncoded form is
 * acceptable.
 */
#include "app/web/accept_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace troupe::app::web {
namespace {

TEST(AcceptEncoding, TheHeaviestAcceptableCodingOfThoseOffered) {
  using C = ContentCoding;
  struct Case {
    std::optional<std::string> header;
    bool brotli, gzip;  // offered
    std::optional<C> chosen;
  };
  // A star covers the codings the header does not name: in "*;q=0.1, identity" Brotli weighs 0.1
  // and identity 1, so identity wins. A weight above 1 or with more than three decimals does not
  // count as full weight; its coding is simply not chosen.
  const Case cases[] = {
      {std::nullopt, true, true, C::Identity},  // no header: nothing coded
      {"", true, true, C::Identity},
      {"gzip, deflate, br", true, true, C::Brotli},  // a tie: the smaller form
      {"gzip, deflate, br", false, true, C::Gzip},
      {"gzip, deflate, br", false, false, C::Identity},
      {"br;q=0.5, gzip", true, true, C::Gzip},
      {"BR;Q=1.0, GZip;q=0.999", true, true, C::Brotli},
      {"x-gzip", true, true, C::Gzip},
      {"*", true, false, C::Brotli},
      {"*;q=0.1, identity", true, true, C::Identity},
      {"br;q=0", true, true, C::Identity},
      {"identity;q=0", false, false, std::nullopt},
      {"identity;q=0, gzip", true, false, std::nullopt},
      {"identity;q=0, gzip", true, true, C::Gzip},
      {"*;q=0", false, false, std::nullopt},
      {"*;q=0, identity;q=0.2", true, true, C::Identity},
      {"gzip;q=2, br;q=x, br;level=1", true, true, C::Identity},  // weights that cannot be read
      {"gzip;q=1.5", true, true, C::Identity},
      {"gzip;q=0.0001", true, true, C::Identity},
      {" gzip ; q=0.3 ,identity;q=0.2", true, true, C::Gzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)") + " br=" + std::to_string(c.brotli) +
                 " gzip=" + std::to_string(c.gzip));
    auto accept = AcceptEncoding::parse(c.header);
    EXPECT_EQ(accept.choose(c.brotli, c.gzip), c.chosen);
  }
}

}  // namespace
}  // namespace troupe::app::web
