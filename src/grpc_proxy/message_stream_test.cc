#include "grpc_proxy/message_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

namespace vantrel::grpc_proxy {
namespace {

using Fault = MessageStream::Fault;

// Works out the five prefix bytes itself, so expected values do not depend on the class's own
// prefix code. A non-zero flag marks the message as compressed.
std::string Framed(std::string_view payload, char flag = 0) {
  std::string out = {flag, static_cast<char>(payload.size() >> 24),
                     static_cast<char>(payload.size() >> 16),
                     static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  out.append(payload);
  return out;
}

// Feeds `bytes` in pieces of `piece` bytes and takes everything ready.
std::string Relay(MessageStream& stream, std::string_view bytes, size_t piece) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    // On a fault the loop ends before collecting what that last piece made ready.
    if (!stream.Feed(bytes.substr(i, piece))) break;
    out.append(stream.Ready());
    stream.Take(stream.Ready().size());
  }
  return out;
}

TEST(MessageStream, MessagesPassWholeHoweverTheBytesArrive) {
  // field 1 varint 150, field 2 bytes "hi", an empty message, a 70 KiB field.
  const std::string big = "\x1a\x80\xb0\x04" + std::string(70 << 10, 'x');
  const std::string bytes =
      Framed("\x08\x96\x01") + Framed("\x12\x02hi") + Framed("") + Framed(big);
  for (size_t piece : {1, 2, 5, 6, 7, 4096, 1 << 20}) {
    MessageStream stream;
    EXPECT_EQ(Relay(stream, bytes, piece), bytes) << "pieces of " << piece;
    EXPECT_EQ(stream.messages(), 4u);
    EXPECT_EQ(stream.Partial(), 0u);
    EXPECT_EQ(stream.fault(), Fault::kNone);
  }
}

TEST(MessageStream, NothingOfAMessageIsReadyUntilItIsWhole) {
  MessageStream stream;
  const std::string message = Framed(
      "\x12\x03"
      "abc");
  ASSERT_TRUE(stream.Feed(std::string_view(message).substr(0, 7)));
  EXPECT_TRUE(stream.Ready().empty());
  EXPECT_EQ(stream.Partial(), 7u);
  ASSERT_TRUE(stream.Feed(std::string_view(message).substr(7)));
  EXPECT_EQ(stream.Ready(), message);
  EXPECT_EQ(stream.Partial(), 0u);
  // Taken in parts.
  stream.Take(3);
  EXPECT_EQ(stream.Ready(), std::string_view(message).substr(3));
  stream.Take(stream.Ready().size());
  EXPECT_TRUE(stream.Ready().empty());
}

TEST(MessageStream, LongerKeysAreShortenedAndTheLengthRewritten) {
  // Key of field 1, varint, written in two bytes; then a canonical message.
  MessageStream stream;
  const std::string canonical = Framed("\x08\x01");
  // The explicit size 3 is needed because the payload holds a zero byte. The three messages take
  // the three ways through Complete: swapped into an empty ready_, re-encoded, and appended.
  ASSERT_TRUE(stream.Feed(canonical + Framed(std::string("\x88\x00\x07", 3)) + canonical));
  EXPECT_EQ(stream.Ready(), canonical + Framed("\x08\x07") + canonical);
  EXPECT_EQ(stream.messages(), 3u);
}

// Taken bytes stay while kept and come back in order in front of those not
// yet taken, also after messages that arrived since; once no longer kept,
// taking everything leaves the stream empty.
TEST(MessageStream, KeptBytesComeBackOnRewind) {
  const std::string first = Framed("\x08\x01"), second = Framed("\x12\x02hi"),
                    third = Framed("\x08\x03");
  MessageStream stream;
  stream.Keep(true);
  ASSERT_TRUE(stream.Feed(first + second));
  // Stops two bytes into the second message, so the rewind has to restore a position in the middle
  // of one.
  stream.Take(first.size() + 2);
  EXPECT_EQ(stream.Kept(), first.size() + 2);
  ASSERT_TRUE(stream.Feed(third));
  stream.Rewind();
  EXPECT_EQ(stream.Ready(), first + second + third);

  stream.Take(first.size());
  // Nothing is dropped yet, because the second and third messages are still waiting; only the
  // later full take empties the buffer.
  stream.Keep(false);
  EXPECT_EQ(stream.Kept(), 0u);
  EXPECT_EQ(stream.Ready(), second + third);
  stream.Take(stream.Ready().size());
  ASSERT_TRUE(stream.Feed(first));
  stream.Rewind();
  EXPECT_EQ(stream.Ready(), first);  // nothing taken earlier came back
}

TEST(MessageStream, FaultsStopTheStreamAfterTheLastGoodMessage) {
  struct Case {
    const char* name;
    std::string bad;
    Fault fault;
  } cases[] = {
      {"wire type 7", Framed("\x0f"), Fault::kInvalidPayload},
      {"truncated field",
       Framed("\x12\x05"
              "ab"),
       Fault::kInvalidPayload},
      {"compressed", Framed("\x08\x01", 1), Fault::kCompressed},
      {"too large", std::string("\x00\x80\x00\x00\x00", 5), Fault::kTooLarge},
  };
  for (const Case& c : cases) {
    MessageStream stream;
    const std::string good = Framed("\x08\x01");
    EXPECT_FALSE(stream.Feed(good + c.bad + good)) << c.name;
    EXPECT_EQ(stream.fault(), c.fault) << c.name;
    EXPECT_EQ(stream.Ready(), good) << c.name;
    EXPECT_FALSE(stream.Feed(good)) << c.name;
    EXPECT_EQ(stream.Ready(), good) << c.name;
  }
  MessageStream large;
  EXPECT_FALSE(large.Feed(std::string("\xff\xff\xff\xf0", 4).insert(0, 1, '\0')));
  EXPECT_EQ(large.too_large(), 0xfffffff0u);
  MessageStream stream;
  EXPECT_FALSE(stream.Feed(Framed("\x0f")));
  EXPECT_EQ(stream.wire().fault, WireCheck::Fault::kWireType);
}

// A payload of `size` bytes: field 1 holding a pattern.
std::string BytesField(size_t size) {
  std::string varint;
  auto encode = [](size_t v) {
    std::string out;
    while (v >= 0x80) {
      out.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
  };
  size_t n = size - 1 - encode(size).size();
  if (1 + encode(n).size() + n != size) --n;
  std::string out = "\x0a" + encode(n);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 23));
  return out;
}

// A message longer than kWholeMessage passes piece by piece: its prefix at
// once, each piece as it arrives, its keys as they came.
TEST(MessageStream, LongMessagesPassAsTheirBytesArrive) {
  // A two-byte key where one would do: kept as it came.
  std::string payload = std::string("\x88\x00\x07", 3) + BytesField(200 << 10);
  const std::string message = Framed(payload);
  MessageStream stream;
  ASSERT_TRUE(stream.Feed(std::string_view(message).substr(0, 5)));
  EXPECT_EQ(stream.Ready(), std::string_view(message).substr(0, 5));
  std::string out(stream.Ready());
  stream.Take(stream.Ready().size());
  for (size_t at = 5; at < message.size(); at += 1000) {
    ASSERT_TRUE(stream.Feed(std::string_view(message).substr(at, 1000)));
    // Never more than was fed is held.
    EXPECT_LE(stream.Held(), 1000u);
    out.append(stream.Ready());
    stream.Take(stream.Ready().size());
  }
  EXPECT_EQ(out, message);
  EXPECT_EQ(stream.messages(), 1u);
  EXPECT_EQ(stream.Partial(), 0u);
}

// A long message found at fault: nothing of the piece that shows it, and
// nothing after, is passed on, so the other side never has it whole.
TEST(MessageStream, ALongMessageAtFaultIsNeverPassedOnWhole) {
  struct Case {
    const char* name;
    std::string tail;  // after 100 KiB of a valid field
    size_t length;     // the announced payload length
  } cases[] = {
      {"wire type 7", "\x0f", 0},
      {"truncated varint at the end", "\x08", 0},
      {"a length past the end",
       "\x0a\x10"
       "ab",
       0},
  };
  for (const Case& c : cases) {
    const std::string payload = BytesField(100 << 10) + c.tail;
    const std::string message = Framed(payload);
    MessageStream stream;
    std::string out;
    bool ok = true;
    for (size_t at = 0; at < message.size() && ok; at += 4096) {
      ok = stream.Feed(std::string_view(message).substr(at, 4096));
      out.append(stream.Ready());
      stream.Take(stream.Ready().size());
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(stream.fault(), Fault::kInvalidPayload) << c.name;
    EXPECT_LT(out.size(), message.size() - c.tail.size()) << c.name;
    EXPECT_EQ(out, message.substr(0, out.size())) << c.name;
  }
}

std::string Compress(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Compressed messages come out uncompressed, short and long ones, with
// whatever came behind them in order; a long one is decompressed as the other
// side takes it.
TEST(MessageStream, CompressedMessagesComeOutUncompressedInOrder) {
  const std::string small = "\x08\x01", large = BytesField(1 << 20), after = "\x12\x02hi";
  for (auto [encoding, bits] : {std::pair{"gzip", 31}, std::pair{"deflate", 15}}) {
    const std::string bytes = Framed(Compress(small, bits), 1) + Framed(Compress(large, bits), 1) +
                              Framed(after) + Framed(std::string("\x88\x00\x07", 3));
    for (size_t piece : {size_t{7}, size_t{4096}, bytes.size()}) {
      MessageStream stream;
      stream.SetEncoding(encoding);
      std::string out;
      for (size_t at = 0; at < bytes.size(); at += piece) {
        ASSERT_TRUE(stream.Feed(std::string_view(bytes).substr(at, piece))) << encoding;
        // Decompressed bytes are made as they are taken.
        EXPECT_LE(stream.Ready().size(), 200u << 10);
        out.append(stream.Ready());
        stream.Take(stream.Ready().size());
      }
      while (stream.Draining() || !stream.Ready().empty()) {
        out.append(stream.Ready());
        stream.Take(stream.Ready().size());
      }
      const std::string expected =
          Framed(small) + Framed(large) + Framed(after) + Framed("\x08\x07");
      EXPECT_EQ(out.size(), expected.size()) << encoding << " in pieces of " << piece;
      EXPECT_EQ(std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first -
                    out.begin(),
                static_cast<ptrdiff_t>(std::min(out.size(), expected.size())))
          << encoding << " in pieces of " << piece;
      EXPECT_EQ(stream.messages(), 4u);
      EXPECT_EQ(stream.Partial(), 0u);
    }
  }
}

// While a long message is being decompressed, what came behind it tells
// whether the stream may end there.
TEST(MessageStream, BytesBehindADecompressedMessageCountAsPartialOnlyWhenCut) {
  const std::string large = Framed(Compress(BytesField(1 << 20), 31), 1);
  MessageStream stream;
  stream.SetEncoding("gzip");
  const std::string next = Framed("\x08\x01");
  ASSERT_TRUE(stream.Feed(large + next + next.substr(0, 3)));
  EXPECT_TRUE(stream.Draining());
  EXPECT_EQ(stream.Partial(), 3u);
  ASSERT_TRUE(stream.Feed(next.substr(3)));
  EXPECT_EQ(stream.Partial(), 0u);
}

TEST(MessageStream, CompressedFaults) {
  struct Case {
    const char* name;
    std::string encoding;
    std::string message;
    Fault fault;
  } cases[] = {
      {"no encoding", "", Framed("\x08\x01", 1), Fault::kCompressed},
      {"identity", "identity", Framed("\x08\x01", 1), Fault::kCompressed},
      {"unknown", "snappy", Framed("\x08\x01", 1), Fault::kUnknownEncoding},
      {"not gzip", "gzip", Framed("\x08\x01", 1), Fault::kCorrupt},
      {"cut short", "gzip", Framed(Compress("\x08\x01", 31).substr(0, 6), 1), Fault::kCorrupt},
      {"bytes after the end", "gzip", Framed(Compress("\x08\x01", 31) + "x", 1), Fault::kCorrupt},
      {"invalid inside", "deflate", Framed(Compress("\x0f", 15), 1), Fault::kInvalidPayload},
      {"too long compressed", "gzip",
       Framed("").replace(0, 5, std::string("\x01\x01\x00\x00\x01", 5)),
       Fault::kCompressedTooLarge},
  };
  for (const Case& c : cases) {
    MessageStream stream;
    stream.SetEncoding(c.encoding);
    EXPECT_FALSE(stream.Feed(c.message)) << c.name;
    EXPECT_EQ(stream.fault(), c.fault) << c.name;
    EXPECT_TRUE(stream.Ready().empty()) << c.name;
  }
}

// What every stream holds is summed for the process, in steps.
TEST(MessageStream, HeldBytesAreCountedForTheProcess) {
  const int64_t before = MessageStream::HeldByAll();
  {
    MessageStream stream;
    const std::string message = Framed(BytesField(4 << 20));
    ASSERT_TRUE(stream.Feed(message));
    EXPECT_EQ(stream.Held(), message.size());
    EXPECT_NEAR(MessageStream::HeldByAll() - before, static_cast<int64_t>(message.size()),
                64 << 10);
    stream.Take(stream.Ready().size());
    EXPECT_NEAR(MessageStream::HeldByAll(), before, 64 << 10);
  }
  EXPECT_NEAR(MessageStream::HeldByAll(), before, 64 << 10);
}

}  // namespace
}  // namespace vantrel::grpc_proxy
