#include "http/connection_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace troupe::http {
namespace {

// Keys are only compared, never followed: addresses spaced as heap objects are.
const net::TcpStream* key(std::uintptr_t n) {
  return reinterpret_cast<const net::TcpStream*>(0x10000 + n * 64);
}

struct Session final : ConnectionSession {
  explicit Session(std::uintptr_t n) : n(n) {}
  void serverStopping() override {}
  std::uintptr_t n;
};

// Each entry carries its key's number in its session, so an entry moved to another slot (on
// growth, shrinking, or filling a removed key's hole) is seen to stay with its key.
std::set<std::uintptr_t> held(ConnectionTable& table) {
  std::set<std::uintptr_t> seen;
  table.forEach([&](ConnectionTable::Entry& entry) {
    auto session = std::static_pointer_cast<Session>(entry.session.lock());
    EXPECT_TRUE(session);
    if (session) {
      EXPECT_TRUE(seen.insert(session->n).second) << session->n;
    }
  });
  return seen;
}

// Random adds and removes over few keys, so runs of neighbouring slots form and break, checked
// against a plain set after every step: each key is found, removed and added again once only.
TEST(ConnectionTable, HoldsWhatASetHoldsThroughRandomAddsAndRemoves) {
  std::mt19937 random(7);
  for (std::uintptr_t keys : {3u, 40u, 300u}) {
    ConnectionTable table;
    std::set<std::uintptr_t> expected;
    std::vector<std::shared_ptr<Session>> sessions;
    for (std::uintptr_t n = 0; n < keys; ++n) sessions.push_back(std::make_shared<Session>(n));
    for (int step = 0; step < 20000; ++step) {
      std::uintptr_t n = random() % keys;
      // Adds outweigh removes at first and removes later, so the table grows and shrinks.
      bool add = static_cast<int>(random() % 100) < (step < 10000 ? 70 : 30);
      if (add) {
        table.insert(key(n), {{}, sessions[n]});
        expected.insert(n);
      } else {
        table.erase(key(n));
        expected.erase(n);
      }
      ASSERT_EQ(table.size(), expected.size()) << "step " << step;
      if (step % 97 == 0) {
        ASSERT_EQ(held(table), expected) << "step " << step;
      }
    }
    EXPECT_EQ(held(table), expected);
  }
}

TEST(ConnectionTable, ShrinksBackAfterABurstAndKeepsTheFirstEntryOfAKey) {
  ConnectionTable table;
  std::vector<std::shared_ptr<Session>> sessions;
  for (std::uintptr_t n = 0; n < 10000; ++n) {
    sessions.push_back(std::make_shared<Session>(n));
    table.insert(key(n), {{}, sessions.back()});
  }
  EXPECT_EQ(table.size(), 10000u);
  EXPECT_GE(table.slots() * 3, table.size() * 4);
  auto other = std::make_shared<Session>(99999);
  table.insert(key(5), {{}, other});
  EXPECT_EQ(table.size(), 10000u);
  for (std::uintptr_t n = 0; n < 10000; ++n) {
    if (n != 5) table.erase(key(n));
  }
  table.erase(key(123456));  // never added
  EXPECT_EQ(held(table), std::set<std::uintptr_t>{5});
  EXPECT_EQ(table.slots(), ConnectionTable::MinSlots);
}

}  // namespace
}  // namespace troupe::http
