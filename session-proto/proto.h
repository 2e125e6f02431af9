// The session wire protocol: the four records a session client and the session server exchange,
// their compact binary encoding (fields in order, LEB128 varints, zig-zag signed integers,
// length-prefixed texts and bytes, variant indices for enumerations) and the length-prefixed
// framing of byte streams. A pure codec: no state, no I/O.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace proto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view VERSION = "0.1.0";
// Largest payload of one frame (and of one WebSocket message).
inline constexpr std::uint32_t MAX_FRAME = 1048576;

struct Hello {
  std::string token;  // bearer token
  std::string client; // read and not used by the server
  std::string extra;  // read and not used by the server
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  std::string user;
  std::string version;
  bool operator==(const Welcome&) const = default;
};

struct Exec {
  std::string command;
  bool resumable = false;
  bool forward_agent = false;
  bool operator==(const Exec&) const = default;
};
struct Resume {
  std::string token;
  std::uint64_t last_seq_seen = 0;
  bool operator==(const Resume&) const = default;
};
struct AgentChannel {
  std::string token;
  bool operator==(const AgentChannel&) const = default;
};
using ExecRequest = std::variant<Exec, Resume, AgentChannel>;

struct Started { std::optional<std::string> resume_token; bool operator==(const Started&) const = default; };
struct Denied { std::string reason; bool operator==(const Denied&) const = default; };
struct Stdin { std::uint64_t seq = 0; Bytes data; bool operator==(const Stdin&) const = default; };
struct StdinEof { std::uint64_t seq = 0; bool operator==(const StdinEof&) const = default; };
struct Stdout { std::uint64_t seq = 0; Bytes data; bool operator==(const Stdout&) const = default; };
struct Stderr { std::uint64_t seq = 0; Bytes data; bool operator==(const Stderr&) const = default; };
struct Exit { std::uint64_t seq = 0; std::int32_t code = 0; bool operator==(const Exit&) const = default; };
struct Ack { std::uint64_t seq = 0; bool operator==(const Ack&) const = default; };
struct AgentOpen { std::uint64_t id = 0; bool operator==(const AgentOpen&) const = default; };
struct AgentData { std::uint64_t id = 0; Bytes data; bool operator==(const AgentData&) const = default; };
struct AgentClose { std::uint64_t id = 0; bool operator==(const AgentClose&) const = default; };
struct Cancel { bool operator==(const Cancel&) const = default; };
using ChannelMessage = std::variant<Started, Denied, Stdin, StdinEof, Stdout, Stderr, Exit, Ack,
                                    AgentOpen, AgentData, AgentClose, Cancel>;

// An encoding or decoding failure. Displays as "failed to encode message: {}" or
// "failed to decode message: {}" around `detail`.
struct ProtocolError {
  enum class Kind { Encode, Decode };
  Kind kind = Kind::Decode;
  std::string detail;
  std::string display() const;
  bool operator==(const ProtocolError&) const = default;
};

// A frame header announcing more than MAX_FRAME bytes. Displays as "oversized frame: {} bytes".
struct OversizedFrame {
  std::uint32_t length = 0;
  std::string display() const;
};

// Encodes one record. Fails (Encode) only for a text that is not UTF-8.
std::expected<Bytes, ProtocolError> encode(const Hello& record);
std::expected<Bytes, ProtocolError> encode(const Welcome& record);
std::expected<Bytes, ProtocolError> encode(const ExecRequest& record);
std::expected<Bytes, ProtocolError> encode(const ChannelMessage& record);

// The encoding of `record` in two parts, `head` followed by `tail`. For a record that ends with
// its bytes (Stdin, Stdout, Stderr, AgentData) `tail` is those bytes where they lie in the record,
// not copied, and valid as long as the record is; for the others it is empty. Fails as `encode`.
struct SplitRecord {
  Bytes head;
  std::span<const std::uint8_t> tail;
};
std::expected<SplitRecord, ProtocolError> encode_split(const ChannelMessage& record);

// Reads one record from the start of `bytes`; bytes after it are ignored.
std::expected<Hello, ProtocolError> decode_hello(std::span<const std::uint8_t> bytes);
std::expected<Welcome, ProtocolError> decode_welcome(std::span<const std::uint8_t> bytes);
std::expected<ExecRequest, ProtocolError> decode_exec_request(std::span<const std::uint8_t> bytes);
std::expected<ChannelMessage, ProtocolError> decode(std::span<const std::uint8_t> bytes);

// A 4-byte big-endian length followed by the payload.
Bytes frame(std::span<const std::uint8_t> payload);

// Cuts frames out of a byte stream. Received bytes are appended with `push`; `next_frame` yields
// at most one complete payload per call, nothing while more input is needed, or OversizedFrame
// (leaving the buffer as it was) when the next header announces more than MAX_FRAME bytes.
class FrameDecoder {
 public:
  void push(std::span<const std::uint8_t> bytes);
  std::expected<std::optional<Bytes>, OversizedFrame> next_frame();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;  // consumed bytes at the front, dropped when the buffer is compacted
};

}  // namespace proto
