// The DNS question the portal probe asks the uplink's resolver, the reading of replies (which come
// from whatever network the machine is on, so every byte of them is outside input), and one
// lookup against a resolver on the loopback address.
#include "net/dns_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/loopback_socket.h"

namespace {

using namespace std::chrono_literals;
namespace sock = testing_support::sock;

std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A reply to the query for "probe.example.cn" with id: its question, then the answer records
// given, whose owner names point back at the question's name (compressed, as resolvers send them).
struct Record {
  uint16_t type;
  std::string data;
};
std::string replyTo(uint16_t id, uint16_t flags, const std::vector<Record>& answers) {
  std::string out = u16(id) + u16(flags) + u16(1) + u16(static_cast<uint16_t>(answers.size())) + u16(0) + u16(0);
  out += std::string("\x05probe\x07" "example\x02" "cn\0", 18) + u16(1) + u16(1);
  for (const Record& r : answers) {
    out += u16(0xc00c) + u16(r.type) + u16(1) + std::string("\0\0\x0e\x10", 4) +
           u16(static_cast<uint16_t>(r.data.size())) + r.data;
  }
  return out;
}
std::string ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}
const std::string kCname = std::string("\x03" "cdn\xc0\x0c", 6);  // cdn.probe.example.cn

TEST(DnsQuery, AsksForTheNamesIpv4AddressesOrRefusesANameDnsCannotCarry) {
  auto q = net::EncodeAQuery(0x1234, "probe.example.cn.");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(*q, u16(0x1234) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) +
                    std::string("\x05probe\x07" "example\x02" "cn\0", 18) + u16(1) + u16(1));
  for (const std::string& bad : std::vector<std::string>{"", ".", "a..b", std::string(64, 'a') + ".cn", std::string(254, 'a')}) {
    EXPECT_FALSE(net::EncodeAQuery(1, bad)) << '"' << bad << '"';
  }
  EXPECT_TRUE(net::EncodeAQuery(1, std::string(63, 'a') + ".cn"));
}

TEST(DnsReply, ReadsTheAddressesOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::vector<std::string>> addresses;  // nothing: an error
  } cases[] = {
      {"two addresses", replyTo(7, 0x8180, {{1, ip4(1, 2, 3, 4)}, {1, ip4(223, 5, 5, 254)}}),
       std::vector<std::string>{"1.2.3.4", "223.5.5.254"}},
      {"through a CNAME", replyTo(7, 0x8180, {{5, kCname}, {1, ip4(10, 0, 0, 1)}}), std::vector<std::string>{"10.0.0.1"}},
      {"only an IPv6 address", replyTo(7, 0x8180, {{28, std::string(16, '\x01')}}), std::vector<std::string>{}},
      {"no such name", replyTo(7, 0x8183, {}), std::vector<std::string>{}},
      {"server failure", replyTo(7, 0x8182, {}), std::nullopt},
      {"another query's reply", replyTo(8, 0x8180, {{1, ip4(1, 2, 3, 4)}}), std::nullopt},
      {"a query, not a reply", replyTo(7, 0x0100, {}), std::nullopt},
      {"truncated by the server", replyTo(7, 0x8380, {{1, ip4(1, 2, 3, 4)}}), std::nullopt},
      {"a record longer than the packet", replyTo(7, 0x8180, {{1, ip4(1, 2, 3, 4)}}).substr(0, 44), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = net::DecodeAAnswer(c.reply, 7);
    ASSERT_EQ(got.has_value(), c.addresses.has_value()) << (got ? "" : got.error().Message());
    if (got) EXPECT_EQ(*got, *c.addresses);
  }
}

// A reply cut short anywhere, or with its lengths and pointers bent, is an error or a partial
// answer, never a read past its end (the sanitizer builds watch this).
TEST(DnsReply, AnyCutOrBentReplyIsReadSafely) {
  const std::string whole = replyTo(7, 0x8180, {{5, kCname}, {1, ip4(10, 0, 0, 1)}});
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(net::DecodeAAnswer(whole.substr(0, n), 7).has_value() &&
                 net::DecodeAAnswer(whole.substr(0, n), 7)->size() == 1)
        << "cut at " << n;
  }
  for (size_t i = 12; i < whole.size(); ++i) {
    for (const char byte : {'\x00', '\x3f', '\xc0', '\xff'}) {
      std::string bent = whole;
      bent[i] = byte;
      (void)net::DecodeAAnswer(bent, 7);
    }
  }
}

// A resolver on the loopback address that first sends a stray reply with another id, then the
// reply to the query; or one that never answers.
class LoopbackResolver {
 public:
  explicit LoopbackResolver(bool answers) : socket_(sock::BindUdpLoopback(port_)) {
    thread_ = std::thread([this, answers] {
      char buf[512];
      int from = 0;
      if (sock::WaitReadable(socket_, 10000) != 1) return;
      const long n = sock::RecvFrom(socket_, buf, sizeof buf, from);
      if (n < 12) return;
      asked_ = std::string(buf + 12, static_cast<size_t>(n) - 12);
      if (!answers) return;
      const auto id = static_cast<uint16_t>(static_cast<uint8_t>(buf[0]) << 8 | static_cast<uint8_t>(buf[1]));
      (void)sock::SendTo(socket_, replyTo(static_cast<uint16_t>(id + 1), 0x8180, {{1, ip4(9, 9, 9, 9)}}), from);
      (void)sock::SendTo(socket_, replyTo(id, 0x8180, {{1, ip4(10, 0, 0, 7)}}), from);
    });
  }
  ~LoopbackResolver() {
    thread_.join();
    sock::Close(socket_);
  }
  int Port() const { return port_; }
  bool Bound() const { return socket_ != sock::kInvalid; }
  std::string Asked() const { return asked_; }

 private:
  int port_ = 0;
  sock::Handle socket_;
  std::string asked_;
  std::thread thread_;
};

TEST(LookupA, TakesTheReplyToItsOwnQueryAndSkipsAStrayOne) {
  LoopbackResolver resolver(true);
  ASSERT_TRUE(resolver.Bound());
  std::atomic<int> socketsSeen{0};
  auto got = net::LookupA(
      "probe.example.cn", "127.0.0.1", [&](intptr_t) { return ++socketsSeen, true; }, 10s, resolver.Port());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(socketsSeen.load(), 1) << "the socket goes through the caller's binding";
}

TEST(LookupA, ASilentResolverOrARefusedSocketIsAnError) {
  {
    LoopbackResolver silent(false);
    ASSERT_TRUE(silent.Bound());
    auto got = net::LookupA("probe.example.cn", "127.0.0.1", nullptr, 500ms, silent.Port());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("no answer"), std::string::npos) << got.error().Message();
  }
  auto refused = net::LookupA("probe.example.cn", "127.0.0.1", [](intptr_t) { return false; }, 500ms, 53);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(net::LookupA("probe.example.cn", "resolver.example", nullptr, 500ms)) << "a resolver by name";
}

}  // namespace
