// Fuzz target for the session wire decoder: the input is cut into reads of varying size and fed
// to a FrameDecoder; every frame is decoded as each record type, and what decodes must encode
// back to bytes that decode to the same record.
#include <cstdint>
#include <cstdlib>

#include "session-proto/proto.h"

namespace {

template <class R, class Decode>
void round_trip(std::span<const std::uint8_t> frame, Decode decode) {
  auto r = decode(frame);
  if (!r) return;
  auto bytes = proto::encode(R(*r));
  if (!bytes) std::abort();  // a decoded record always has valid texts
  auto again = decode(*bytes);
  if (!again || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  proto::FrameDecoder decoder;
  std::size_t i = 0;
  // The first byte chooses the read size, so the fuzzer explores split frames too.
  std::size_t step = size > 0 ? (data[0] % 17) + 1 : 1;
  while (i < size) {
    std::size_t n = std::min(step, size - i);
    decoder.push(std::span(data + i, n));
    i += n;
    for (;;) {
      auto frame = decoder.next_frame();
      if (!frame) {
        if (frame.error().length <= proto::MAX_FRAME) std::abort();
        return 0;
      }
      if (!*frame) break;
      std::span<const std::uint8_t> f(**frame);
      round_trip<proto::ChannelMessage>(f, [](auto b) { return proto::decode(b); });
      round_trip<proto::Hello>(f, [](auto b) { return proto::decode_hello(b); });
      round_trip<proto::ExecRequest>(f, [](auto b) { return proto::decode_exec_request(b); });
      round_trip<proto::Welcome>(f, [](auto b) { return proto::decode_welcome(b); });
    }
  }
  return 0;
}
