/*
 * Checks MessageStream from the outside: hand-framed bytes go in through Feed, and Ready, the
 * counters and the fault are compared with what should come out. The cases cover splitting at
 * various piece sizes, holding back unfinished messages, key shortening, rewinding kept bytes and
 * stopping at a fault. Each case starts with a fresh stream, as a fault cannot be cleared.
 */
#include "grpc_proxy/message_stream.h"

#include <gtest/gtest.h>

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
  // The length bytes 80 b0 04 in `big` decode to 0 + 48 * 128 + 4 * 16384 = 71680, which is 70 <<
  // 10.
  const std::string bytes = Framed("\x08\x96\x01") + Framed("\x12\x02hi") + Framed("") +
                            Framed(big);
  // Pieces of 1 and 2 split the prefix itself, 5 ends exactly on the first one, and 1 << 20 holds
  // all the messages at once.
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
  const std::string message = Framed("\x12\x03" "abc");
  // Seven bytes are the whole prefix and two of the five payload bytes.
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
      {"truncated field", Framed("\x12\x05" "ab"), Fault::kInvalidPayload},
      {"compressed", Framed("\x08\x01", 1), Fault::kCompressed},
      {"too large", std::string("\x00\x80\x00\x00\x00", 5), Fault::kTooLarge},
  };
  // The bad message sits between two good ones: the first must stay ready, the second must not
  // appear, nor one fed later. The "too large" length is 0x80000000, one above the limit of
  // 2147483647.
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
  // The prefix alone is enough to fail; no payload has to arrive.
  EXPECT_FALSE(large.Feed(std::string("\xff\xff\xff\xf0", 4).insert(0, 1, '\0')));
  EXPECT_EQ(large.too_large(), 0xfffffff0u);
  MessageStream stream;
  EXPECT_FALSE(stream.Feed(Framed("\x0f")));
  EXPECT_EQ(stream.wire().fault, WireCheck::Fault::kWireType);
}

}  // namespace
}  // namespace vantrel::grpc_proxy
