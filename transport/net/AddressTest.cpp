/*
 * Pins down how Address prints, parses, resolves and compares, using literal addresses and
 * localhost. The sockaddr lengths and the text forms are checked as exact values, so a change of
 * either shows up here.
 */
#include "transport/net/Address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace Quorvane::Transport::Net {
namespace {

TEST(AddressTest, TextForms) {
  Address a;
  ASSERT_TRUE(a.Parse("192.0.2.1", 3478));
  EXPECT_EQ(a.ToString(), "192.0.2.1:3478");
  EXPECT_EQ(a.Length(), 16u);
  ASSERT_TRUE(a.Parse("2001:db8::1", 443));
  EXPECT_EQ(a.ToString(), "[2001:db8::1]:443");
  EXPECT_EQ(a.Length(), 28u);
  // A mapped address stays IPv6 through Parse; only Unmapped turns it into IPv4.
  ASSERT_TRUE(a.Parse("::ffff:192.0.2.1", 9));
  EXPECT_EQ(a.ToString(), "[::ffff:192.0.2.1]:9");
  EXPECT_EQ(Address().ToString(), ":0");
  EXPECT_EQ(Address().Port(), 0);
}

TEST(AddressTest, ParseRefusesNamesAndResolveChecksFamily) {
  Address a;
  EXPECT_FALSE(a.Parse("localhost", 1));
  EXPECT_TRUE(a.Empty());
  EXPECT_FALSE(a.Resolve("127.0.0.1", 80, /*wantV6=*/true));
  EXPECT_EQ(a.ToString(), "127.0.0.1:80"); // filled although refused
  EXPECT_TRUE(a.Resolve("127.0.0.1", 80, false));
  EXPECT_TRUE(a.Resolve("::1", 80, true));
  // This one reaches the system resolver, so the host must map localhost to an IPv4 address.
  EXPECT_TRUE(a.Resolve("localhost", 81, false));
  EXPECT_EQ(a.Port(), 81);
  EXPECT_TRUE(a.IsV4());
}

TEST(AddressTest, EqualityComparesFamilyPortAndBytesOnly) {
  Address v4, v4b, mapped, other;
  v4.Parse("192.0.2.1", 5);
  v4b.Parse("192.0.2.1", 5);
  mapped.Parse("::ffff:192.0.2.1", 5);
  other.Parse("192.0.2.1", 6);
  EXPECT_EQ(v4, v4b);
  EXPECT_NE(v4, mapped); // families differ
  EXPECT_NE(v4, other);
  EXPECT_EQ(mapped.Unmapped(), v4);
  EXPECT_EQ(v4.MappedV6(), mapped);
  Address scoped;
  scoped.Parse("fe80::1", 5);
  // Parse leaves the scope id zero, so the two addresses differ in this field alone.
  reinterpret_cast<sockaddr_in6*>(scoped.MutableSockaddr())->sin6_scope_id = 3;
  Address unscoped;
  unscoped.Parse("fe80::1", 5);
  EXPECT_EQ(scoped, unscoped);
}

} // namespace
} // namespace Quorvane::Transport::Net
