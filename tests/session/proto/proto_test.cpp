// The session wire codec against fixed byte vectors, and the frame decoder on split and joined
// reads.
#include <gtest/gtest.h>

#include "session-proto/proto.h"

namespace {

using proto::Bytes;

// Takes ints so that hex literals and characters can share one list. The cast keeps the low eight
// bits, so each element should be in 0 to 255.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Appends the text raw, with no length of its own, so the caller ends `head` with the length byte:
// 0x05 before "0.1.0".
Bytes with(Bytes head, std::string_view tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(Proto, ChannelMessagesEncodeToKnownBytes) {
  Bytes data300(300, 0x41);
  // Variant 2, sequence number 7, then the length 300 as a varint, low seven bits first: 300 = 2 *
  // 128 + 44, so 44 | 0x80 = 0xAC, then 0x02.
  Bytes stdin_head = bytes({0x02, 0x07, 0xAC, 0x02});
  stdin_head.insert(stdin_head.end(), data300.begin(), data300.end());
  // Signed exit codes are zigzag-coded before the varint: -1 becomes 1, 1 becomes 2, and INT32_MIN
  // becomes 4294967295, which takes five bytes. UINT64_MAX needs ten, the last holding only bit
  // 63.
  struct Case {
    proto::ChannelMessage message;
    Bytes wire;
  } cases[] = {
      {proto::Cancel{}, bytes({0x0B})},
      {proto::Started{}, bytes({0x00, 0x00})},
      {proto::Started{"ab"}, bytes({0x00, 0x01, 0x02, 'a', 'b'})},
      {proto::Exit{3, -1}, bytes({0x06, 0x03, 0x01})},
      {proto::Exit{3, 1}, bytes({0x06, 0x03, 0x02})},
      {proto::Exit{1, INT32_MIN}, bytes({0x06, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {proto::Stdin{7, data300}, stdin_head},
      {proto::Stdout{1, bytes({'h', 'i'})}, bytes({0x04, 0x01, 0x02, 'h', 'i'})},
      {proto::Stderr{2, {}}, bytes({0x05, 0x02, 0x00})},
      {proto::Ack{300}, bytes({0x07, 0xAC, 0x02})},
      {proto::Ack{UINT64_MAX}, bytes({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {proto::Denied{"no"}, bytes({0x01, 0x02, 'n', 'o'})},
      {proto::AgentData{2, bytes({9})}, bytes({0x09, 0x02, 0x01, 0x09})},
  };
  for (const auto& c : cases) {
    auto wire = proto::encode(c.message);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, c.wire) << "variant " << c.message.index();
    // Decodes the fixed vector rather than the encoder's output, so a mistake shared by both
    // directions can't cancel itself out.
    auto back = proto::decode(c.wire);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.message);
    // Split, the same bytes; a record's own bytes are its tail, not a copy of them.
    auto split = proto::encode_split(c.message);
    ASSERT_TRUE(split);
    Bytes joined = split->head;
    joined.insert(joined.end(), split->tail.begin(), split->tail.end());
    EXPECT_EQ(joined, c.wire) << "variant " << c.message.index();
    // Stays null for variants without a byte payload, whose whole encoding must then be in `head`.
    // A variant holds one alternative, so at most one of the tests below sets it.
    const Bytes* own = nullptr;
    if (auto* in = std::get_if<proto::Stdin>(&c.message)) own = &in->data;
    if (auto* o = std::get_if<proto::Stdout>(&c.message)) own = &o->data;
    if (auto* e = std::get_if<proto::Stderr>(&c.message)) own = &e->data;
    if (auto* agent = std::get_if<proto::AgentData>(&c.message)) own = &agent->data;
    if (own) {
      // Compares addresses, not contents: the tail must point into `c.message`, which therefore
      // has to outlive `split`.
      EXPECT_EQ(split->tail.data(), own->data()) << "variant " << c.message.index();
    }
    else EXPECT_TRUE(split->tail.empty()) << "variant " << c.message.index();
  }
  // The byte 0xFF never occurs in valid UTF-8, so the split form has to refuse the text too.
  EXPECT_FALSE(proto::encode_split(proto::ChannelMessage(proto::Denied{"\xff"})));
}

TEST(Proto, HandshakeRecordsEncodeToKnownBytes) {
  // No variant index leads a Welcome or Hello: the first 0x02 is the length of "me". An exec
  // request below does start with its index.
  EXPECT_EQ(*proto::encode(proto::Welcome{"me", "0.1.0"}), with(bytes({0x02, 'm', 'e', 0x05}), "0.1.0"));
  EXPECT_EQ(*proto::encode(proto::Hello{"t", "", "x"}), bytes({0x01, 't', 0x00, 0x01, 'x'}));
  proto::ExecRequest exec = proto::Exec{"ls", true, false};
  EXPECT_EQ(*proto::encode(exec), bytes({0x00, 0x02, 'l', 's', 0x01, 0x00}));
  proto::ExecRequest resume = proto::Resume{"k", 5};
  EXPECT_EQ(*proto::encode(resume), bytes({0x01, 0x01, 'k', 0x05}));
  EXPECT_EQ(*proto::decode_exec_request(bytes({0x02, 0x01, 'k'})), proto::ExecRequest(proto::AgentChannel{"k"}));
  // Bytes after the record are ignored.
  EXPECT_EQ(*proto::decode_hello(bytes({0x00, 0x00, 0x00, 0x55})), proto::Hello{});
}

TEST(Proto, MalformedInputIsRefused) {
  // The varint cases overflow in different ways: a tenth byte of 0x02 would set bit 64, ten
  // continuation bytes run too long, and in the variant index a fifth byte of 0x10 would set bit
  // 32.
  struct Case {
    Bytes wire;
    std::string detail;
  } cases[] = {
      {{}, "unexpected end of input"},
      {bytes({0x0C}), "invalid variant index 12"},
      {bytes({0x00, 0x02}), "invalid option tag"},
      {bytes({0x01, 0x02, 'a'}), "unexpected end of input"},
      {bytes({0x01, 0x01, 0xFF}), "text is not valid UTF-8"},
      {bytes({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), "invalid varint"},
      {bytes({0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), "invalid varint"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid varint"},
      {bytes({0x02, 0x01, 0x05, 'a'}), "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = proto::decode(c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to decode message: " + c.detail);
  }
  // Index 0 and an empty command, so the 0x02 lands on the first flag, where only 0 or 1 is
  // accepted.
  EXPECT_EQ(proto::decode_exec_request(bytes({0x00, 0x00, 0x02, 0x00})).error().detail, "invalid bool");
  EXPECT_EQ(proto::decode_exec_request(bytes({0x03})).error().detail, "invalid variant index 3");
  auto bad = proto::encode(proto::Welcome{"\xff", "0.1.0"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "failed to encode message: text is not valid UTF-8");
}

TEST(Proto, FrameDecoderCutsFramesAtTheirBoundaries) {
  proto::FrameDecoder d;
  Bytes two = proto::frame(bytes({1, 2}));
  Bytes empty = proto::frame({});
  two.insert(two.end(), empty.begin(), empty.end());
  d.push(two);
  // The outer `*` unwraps the error result. The optional inside tells a frame, even an empty one,
  // from "more bytes needed".
  EXPECT_EQ(*d.next_frame(), std::optional<Bytes>(bytes({1, 2})));
  EXPECT_EQ(*d.next_frame(), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(*d.next_frame(), std::nullopt);
  // A frame split over three reads comes out only after the last part.
  Bytes f = proto::frame(bytes({7, 8, 9}));
  // The frame is seven bytes, a four-byte length and three of payload. The first cut falls inside
  // the length, the second after one payload byte.
  d.push(std::span(f).subspan(0, 2));
  EXPECT_EQ(*d.next_frame(), std::nullopt);
  d.push(std::span(f).subspan(2, 3));
  EXPECT_EQ(*d.next_frame(), std::nullopt);
  d.push(std::span(f).subspan(5));
  EXPECT_EQ(*d.next_frame(), std::optional<Bytes>(bytes({7, 8, 9})));
  // An empty payload is a frame, but not a channel message.
  EXPECT_EQ(proto::decode(Bytes{}).error().detail, "unexpected end of input");
}

TEST(Proto, FrameDecoderLimitsTheAnnouncedLength) {
  proto::FrameDecoder ok;
  ok.push(bytes({0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(*ok.next_frame(), std::nullopt);  // exactly 1 MiB announced: waits for it
  proto::FrameDecoder big;
  // The length is big-endian, so this announces 1048576 + 1. The header alone is enough for the
  // refusal, before any payload arrives.
  big.push(bytes({0x00, 0x10, 0x00, 0x01}));
  auto r = big.next_frame();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "oversized frame: 1048577 bytes");
  // A refused header is not consumed: its four bytes stay in the buffer.
  EXPECT_EQ(big.buffered(), 4u);
}

}  // namespace
