/*
 * Checks the socket helpers against the system's own sockets and resolver: opening listeners,
 * resolving services to ports, turning addresses into text, and finding host names asynchronously.
 * Listeners ask for port 0 and read the real one back, so the tests need no fixed port to be free.
 * The lookup tests pass an executor of a test runtime, and their callbacks run only while that
 * runtime is being run.
 */
#include "net/socket_ops.hpp"
#include "net/name_lookup.hpp"
#include "runtime/test_runtime.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace troupe::net {
namespace {

struct WildcardCase {
  const char* host;
  const char* loopbackText;  // what the local address reads back as
};

class ListenOnWildcard : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(ListenOnWildcard, LocalAddressReadsBackAsLoopback) {
  Listener listener;
  // The result is true on failure, so a false one means the listener is open. Port 0 leaves the
  // choice of a free port to the system.
  ASSERT_FALSE(listen(listener, GetParam().host, "0"));
  SocketAddress address;
  ASSERT_TRUE(localAddress(listener.fd(), address));
  // A zero here would be the requested port echoed back instead of the one the system bound.
  ASSERT_NE(address.port(), 0);
  auto text = addressToText(address, false, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->host, GetParam().loopbackText);
  EXPECT_EQ(text->service, std::to_string(address.port()));
}

// The last row is no wildcard: a specific address must come back unchanged, while each wildcard
// becomes the loopback of its own family.
INSTANTIATE_TEST_SUITE_P(Families, ListenOnWildcard,
                         ::testing::Values(WildcardCase{"0.0.0.0", "127.0.0.1"},
                                           WildcardCase{"::", "::1"},
                                           WildcardCase{"127.0.0.1", "127.0.0.1"}));

TEST(Listen, FailsForAnUnresolvableServiceOrATakenPort) {
  Listener first;
  EXPECT_TRUE(listen(first, "127.0.0.1", "no-such-service-here"));
  EXPECT_FALSE(first.isOpen());

  // The same Listener is used again, so a failed attempt must leave it fit for another.
  ASSERT_FALSE(listen(first, "127.0.0.1", "0"));
  SocketAddress taken;
  ASSERT_TRUE(localAddress(first.fd(), taken));
  // SO_REUSEADDR does not let a second socket listen on a port that is being listened on.
  Listener second;
  EXPECT_TRUE(listen(second, "127.0.0.1", std::to_string(taken.port())));
  EXPECT_FALSE(second.isOpen());
}

TEST(ResolveForListening, EmptyHostGivesTheWildcardAddresses) {
  auto addresses = resolveForListening("", "3000");
  ASSERT_TRUE(addresses);
  ASSERT_FALSE(addresses->empty());
  // Which families appear depends on the host, so either wildcard is accepted, but nothing else
  // is.
  for (const SocketAddress& a : *addresses) {
    EXPECT_EQ(a.port(), 3000);
    auto text = addressToText(a, false, false);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->host == "0.0.0.0" || text->host == "::") << text->host;
  }
}

// Cut to sixteen bits, 65536 would become 0 and 70000 would become 4464, and a listener would
// quietly open a port nobody asked for.
TEST(ResolveForListening, PortNumbersBeyondSixteenBitsAreNotWrapped) {
  struct Case {
    const char* service;
    int port;  // -1: cannot be resolved
  };
  const Case cases[] = {
      {"65535", 65535},
      {"0", 0},
      {"00080", 80},
      {"http", 80},
      {"65536", -1},
      {"70000", -1},
      {"191160", -1},
      {"99999999999999999999", -1},
      {"", -1},
      {"-1", -1},
      {"no-such-service-here", -1},
  };
  for (const auto& c : cases) {
    auto addresses = resolveForListening("127.0.0.1", c.service);
    if (c.port < 0) {
      EXPECT_FALSE(addresses) << '"' << c.service << '"';
      continue;
    }
    ASSERT_TRUE(addresses && !addresses->empty()) << '"' << c.service << '"';
    // The port is compared in host byte order; "00080" is read as decimal 80 despite its leading
    // zeros.
    EXPECT_EQ(addresses->front().port(), c.port) << '"' << c.service << '"';
  }
}

TEST(AddressToText, FailsOnAZeroedRecord) {
  // A zeroed record has address family 0, which is neither IPv4 nor IPv6, so there is nothing to
  // print whichever flags are passed.
  EXPECT_FALSE(addressToText(SocketAddress{}, false, false));
  EXPECT_FALSE(addressToText(SocketAddress{}, true, true));
}

// The host text written by hand reads as the system's own, for every width of every part.
TEST(NumericHost, ReadsAsTheSystemsText) {
  // Together these cover parts of one, two and three digits, zeros inside and at the end of a
  // number, and both extremes, 0 and 255.
  const char* ipv4[] = {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.9.99.100", "1.20.199.250",
                        "192.168.0.1"};
  for (const char* text : ipv4) {
    SocketAddress address;
    address.ipv4()->sin_family = AF_INET;
    address.ipv4()->sin_port = htons(443);
    ASSERT_EQ(inet_pton(AF_INET, text, &address.ipv4()->sin_addr), 1) << text;
    auto system = addressToText(address, false, false);
    ASSERT_TRUE(system) << text;
    EXPECT_EQ(numericHost(address), system->host) << text;
    // Comparing with the literal as well keeps the test from passing when both conversions are
    // wrong in the same way.
    EXPECT_EQ(numericHost(address), std::string(text));
  }
  SocketAddress v6;
  v6.ipv6()->sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &v6.ipv6()->sin6_addr), 1);
  EXPECT_EQ(numericHost(v6), std::string("2001:db8::1"));
  EXPECT_FALSE(numericHost(SocketAddress{}));
}

TEST(AddressToText, ServiceNamesWhenWanted) {
  SocketAddress address;
  address.ipv4()->sin_family = AF_INET;
  address.ipv4()->sin_port = htons(80);
  address.ipv4()->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto numeric = addressToText(address, false, false);
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->service, "80");
  // Only the last flag differs from the call above: the service turns into a name while the host
  // stays numeric.
  auto named = addressToText(address, false, true);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->host, "127.0.0.1");
  EXPECT_EQ(named->service, "http");
}

TEST(LookUpHostName, AnswersOnTheGivenExecutor) {
  runtime::TestRuntime rt;
  SocketAddress address;
  address.ipv4()->sin_family = AF_INET;
  address.ipv4()->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> name;
  bool answered = false;
  lookUpHostName(rt.nextExecutor(), address, [&](std::optional<std::string> found) {
    answered = true;
    name = std::move(found);
  });
  // The callback writes to locals by reference, so the runtime has to run until it has been called
  // before they are checked.
  ASSERT_TRUE(rt.runUntil([&] { return answered; }));
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());

  // Only the flag is reset. The name still holds the first answer, so finding it empty later shows
  // that the second callback stored a failure.
  answered = false;
  lookUpHostName(rt.nextExecutor(), SocketAddress{}, [&](std::optional<std::string> found) {
    answered = true;
    name = std::move(found);
  });
  EXPECT_FALSE(answered);  // always a message, never inline
  ASSERT_TRUE(rt.runUntil([&] { return answered; }));
  EXPECT_FALSE(name);
  // The lookup thread may still be returning from handing over the first answer.
  NameLookup::instance().waitIdle();
}

TEST(LookUpHostName, LookupsOfOneAddressAskedTogetherAllGetTheAnswer) {
  runtime::TestRuntime rt;
  SocketAddress address;
  address.ipv6()->sin6_family = AF_INET6;
  address.ipv6()->sin6_addr = in6addr_loopback;
  std::vector<std::optional<std::string>> names;
  // The runtime does not run between the requests, so no callback can be delivered before all
  // three have been made.
  for (int i = 0; i < 3; ++i) {
    lookUpHostName(rt.nextExecutor(), address,
                   [&](std::optional<std::string> found) { names.push_back(std::move(found)); });
  }
  ASSERT_TRUE(rt.runUntil([&] { return names.size() == 3; }));
  ASSERT_TRUE(names[0]);
  // Equality with the first answer, already known to hold a name, shows that the others hold one
  // too, in whatever order they arrived.
  EXPECT_EQ(names[1], names[0]);
  EXPECT_EQ(names[2], names[0]);
  NameLookup::instance().waitIdle();
}

}  // namespace
}  // namespace troupe::net
