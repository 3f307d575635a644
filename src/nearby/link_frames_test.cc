/*
 * Checks the wire forms from three angles. Announcements survive an encode and parse round trip,
 * and malformed ones are refused. Each frame type needs its own members. FrameReader rebuilds
 * frames fed one byte at a time and refuses an oversized header for good.
 */
#include "nearby/link_frames.h"

#include <gtest/gtest.h>

#include <string>

namespace parvel {
namespace {

TEST(LinkFramesTest, AnnouncementsRoundTripAndBadOnesAreRefused) {
  const std::string good = EncodeAnnouncement("{\"ver\":\"1\"}", 47001);
  Announcement a;
  ASSERT_TRUE(ParseAnnouncement(good.data(), good.size(), &a));
  EXPECT_EQ(a.beacon, "{\"ver\":\"1\"}");
  EXPECT_EQ(a.port, 47001);

  // One character over kMaxBeacon, so the size check fails while the JSON stays valid.
  const std::string longBeacon(kMaxBeacon + 1, 'x');
  struct Case {
    const char* what;
    std::string datagram;
  } cases[] = {
      {"empty", ""},
      {"magic only", "PVA1"},
      {"other magic", "PVA2{\"beacon\":\"b\",\"port\":1}"},
      {"no beacon", "PVA1{\"port\":1}"},
      {"beacon not a string", "PVA1{\"beacon\":5,\"port\":1}"},
      {"port zero", "PVA1{\"beacon\":\"b\",\"port\":0}"},
      {"port too big", "PVA1{\"beacon\":\"b\",\"port\":65536}"},
      {"not JSON", "PVA1garbage"},
      {"NUL inside", std::string("PVA1{\"beacon\":\"b\",\0\"port\":1}", 28)},
      {"beacon too long", EncodeAnnouncement(longBeacon, 1)},
      {"datagram too long", "PVA1" + std::string(kMaxAnnouncement, ' ')},
  };
  // Every case must fail, and the case name tells which one broke.
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseAnnouncement(c.datagram.data(), c.datagram.size(), &a)) << c.what;
  }
}

TEST(LinkFramesTest, FramesAreParsedByTypeWithTheirRequiredMembers) {
  struct Case {
    const char* payload;
    bool ok;
    LinkFrame::Type type;
  } cases[] = {
      {R"({"t":"hello","beacon":"b","nonce":"0123456789abcdef"})", true, LinkFrame::kHello},
      {R"({"t":"hello","beacon":"b","nonce":"short"})", false, LinkFrame::kHello},
      {R"({"t":"hello","nonce":"0123456789abcdef"})", false, LinkFrame::kHello},
      {R"({"t":"proof","proof":"p"})", true, LinkFrame::kProof},
      {R"({"t":"proof"})", false, LinkFrame::kProof},
      {R"({"t":"beacon","beacon":"b"})", true, LinkFrame::kBeacon},
      {R"({"t":"items","items":[{"mess":"m"}]})", true, LinkFrame::kItems},
      {R"({"t":"items","items":[]})", false, LinkFrame::kItems},
      {R"({"t":"items","items":"x"})", false, LinkFrame::kItems},
      {R"({"t":"other"})", false, LinkFrame::kHello},
      {R"([1,2])", false, LinkFrame::kHello},
      {"", false, LinkFrame::kHello},
  };
  for (const Case& c : cases) {
    LinkFrame frame;
    EXPECT_EQ(ParseFrame(c.payload, &frame), c.ok) << c.payload;
    // A refused frame's type is left unchecked.
    if (c.ok) {
      EXPECT_EQ(frame.type, c.type) << c.payload;
    }
  }
  std::string many = R"({"t":"items","items":[)";
  // Builds kMaxFrameItems + 1 empty objects, one more than allowed.
  for (size_t i = 0; i <= kMaxFrameItems; ++i) many += std::string(i ? "," : "") + "{}";
  LinkFrame frame;
  EXPECT_FALSE(ParseFrame(many + "]}", &frame)) << "too many items";
}

TEST(LinkFramesTest, TheReaderCutsFramesAcrossReadsAndRefusesOversizedOnes) {
  FrameReader reader;
  // The empty middle frame shows a zero-length payload is legal and still takes its 4-byte header.
  const std::string stream = EncodeFrame("first") + EncodeFrame("") + EncodeFrame("third");
  // One byte at a time: frames come out whole, in order.
  std::string out, all;
  for (char ch : stream) {
    ASSERT_TRUE(reader.Feed(&ch, 1));
    while (reader.Next(&out)) all += "[" + out + "]";
  }
  EXPECT_EQ(all, "[first][][third]");
  EXPECT_EQ(reader.buffered(), 0u);

  FrameReader big;
  // 262145 bytes is one over kMaxFrame (262144), so the bare header fails with no payload sent.
  const std::string header("\x01\x00\x04\x00", 4);  // 0x040001 bytes: over the cap
  EXPECT_FALSE(big.Feed(header.data(), header.size()));
  EXPECT_TRUE(big.failed());
  EXPECT_FALSE(big.Next(&out));
  EXPECT_FALSE(big.Feed("x", 1)) << "a failed stream stays failed";
}

}  // namespace
}  // namespace parvel
