// The payload check reads whole fields from memory where a segment holds
// them, and falls back to reading a byte at a time at segment edges and on
// anything unusual. Here it is compared, result for result (fault, offset,
// value, canonical flag, rewritten bytes), with a plain reader that takes every
// byte one at a time, on long random payloads full of the cases where the two
// ways of reading part: varints of every length, keys written longer than
// needed, out-of-range field numbers and wire types, lengths running just past
// the end, groups, and damage anywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "grpc_proxy/wire.h"

namespace vantrel::grpc_proxy {
namespace {

using Fault = WireCheck::Fault;

// A byte at a time, over segments.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::string_view> segments) : segments_(segments) {}

  bool AtEnd() {
    while (index_ < segments_.size() && at_ == segments_[index_].size()) Next();
    return index_ >= segments_.size();
  }
  uint64_t Offset() const { return offset_; }
  bool Byte(uint8_t& b) {
    if (AtEnd()) return false;
    b = static_cast<uint8_t>(segments_[index_][at_++]);
    ++offset_;
    return true;
  }
  bool Skip(uint64_t n) {
    for (; n > 0; --n) {
      uint8_t b;
      if (!Byte(b)) return false;
    }
    return true;
  }

 private:
  void Next() {
    ++index_;
    at_ = 0;
  }
  std::span<const std::string_view> segments_;
  size_t index_ = 0;
  size_t at_ = 0;
  uint64_t offset_ = 0;
};

int MinimalLength(uint64_t v) { return 1 + (std::bit_width(v | 1) - 1) / 7; }

// 0: read; 1: truncated; 2: overflow.
int Varint(ByteReader& r, uint64_t& value, int& length) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b;
    if (!r.Byte(b)) return 1;
    if (i == 9 && b > 1) return 2;
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      length = i + 1;
      return 0;
    }
  }
  return 2;
}

// The check as a byte-at-a-time reader; `keys` gets the offset and length of
// every top-level key, and `minimal_keys` its shortest form.
WireCheck ByteCheck(std::span<const std::string_view> segments,
                    std::vector<std::pair<uint64_t, int>>* keys = nullptr,
                    std::vector<uint64_t>* key_values = nullptr) {
  ByteReader r(segments);
  std::vector<uint64_t> groups;
  WireCheck out;
  auto fail = [&](Fault fault, uint64_t offset, uint64_t value = 0) {
    out.fault = fault;
    out.offset = offset;
    out.value = value;
    return out;
  };
  auto varint_fail = [&](int read, uint64_t offset) {
    return fail(read == 1 ? Fault::kTruncated : Fault::kVarintOverflow, offset);
  };
  while (!r.AtEnd()) {
    const uint64_t key_at = r.Offset();
    uint64_t key;
    int key_length;
    if (int read = Varint(r, key, key_length); read != 0) return varint_fail(read, key_at);
    const uint64_t number = key >> 3;
    if (number == 0 || number > kMaxFieldNumber) {
      return fail(Fault::kFieldNumber, key_at, number);
    }
    const bool top = groups.empty();
    if (top) {
      if (key_length != MinimalLength(key)) out.canonical = false;
      if (keys) keys->push_back({key_at, key_length});
      if (key_values) key_values->push_back(key);
    }
    const uint64_t value_at = r.Offset();
    uint64_t v;
    int n;
    switch (key & 7) {
      case 0:
        if (int read = Varint(r, v, n); read != 0) return varint_fail(read, value_at);
        break;
      case 1:
        if (!r.Skip(8)) return fail(Fault::kTruncated, value_at);
        break;
      case 2:
        if (int read = Varint(r, v, n); read != 0) return varint_fail(read, value_at);
        if (!r.Skip(v)) return fail(Fault::kTruncated, value_at);
        break;
      case 3:
        if (groups.size() >= kMaxGroupDepth) return fail(Fault::kTooDeep, key_at);
        groups.push_back(number);
        break;
      case 4:
        if (top) return fail(Fault::kEndGroupAtTop, key_at);
        if (groups.back() != number) return fail(Fault::kEndGroupMismatch, key_at, number);
        groups.pop_back();
        break;
      case 5:
        if (!r.Skip(4)) return fail(Fault::kTruncated, value_at);
        break;
      default:
        return fail(Fault::kWireType, key_at, key & 7);
    }
  }
  if (!groups.empty()) return fail(Fault::kTruncated, r.Offset());
  return out;
}

// The rewrite of a valid payload, from the byte reader's keys.
std::string ByteCanonical(const std::string& payload) {
  std::string_view one[] = {payload};
  std::vector<std::pair<uint64_t, int>> keys;
  std::vector<uint64_t> values;
  ByteCheck(one, &keys, &values);
  std::string out;
  uint64_t at = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    out.append(payload, at, keys[i].first - at);
    for (uint64_t v = values[i];; v >>= 7) {
      out.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    at = keys[i].first + static_cast<uint64_t>(keys[i].second);
  }
  out.append(payload, at);
  return out;
}

// Long payloads of random fields, with the unusual written in often.
class Fields {
 public:
  explicit Fields(uint32_t seed) : rng_(seed) {}

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string Payload() {
    std::string out;
    const int fields = Pick(0, 3) == 0 ? Pick(0, 8) : Pick(8, 120);
    for (int i = 0; i < fields; ++i) Field(out, 0);
    for (int damage = Pick(0, 3) == 0 ? Pick(1, 3) : 0; damage > 0 && !out.empty(); --damage) {
      const size_t at = static_cast<size_t>(Pick(0, static_cast<int>(out.size()) - 1));
      switch (Pick(0, 3)) {
        case 0:
          out[at] = static_cast<char>(Pick(0, 255));
          break;
        case 1:
          out[at] ^= static_cast<char>(0x80);
          break;
        case 2:
          out.resize(at);
          break;
        default:
          out.insert(out.begin() + static_cast<ptrdiff_t>(at), static_cast<char>(Pick(0, 255)));
          break;
      }
    }
    return out;
  }

 private:
  // `extra` zero-carrying bytes past the shortest form.
  void Varint(std::string& out, uint64_t v, int extra) {
    while (v >= 0x80 || extra > 0) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
      if (v == 0 && extra > 0) {
        --extra;
        if (extra == 0) break;
      }
    }
    out.push_back(static_cast<char>(v));
  }
  uint64_t Value() {
    switch (Pick(0, 5)) {
      case 0:
        return static_cast<uint64_t>(Pick(0, 127));
      case 1:
        return static_cast<uint64_t>(Pick(128, 16383));
      case 2:
        return std::uniform_int_distribution<uint64_t>()(rng_) >> Pick(0, 63);
      case 3:
        return UINT64_MAX - static_cast<uint64_t>(Pick(0, 3));
      default:
        return uint64_t{1} << Pick(0, 63);
    }
  }
  uint64_t Number() {
    if (Pick(0, 400) == 0) return Pick(0, 1) == 0 ? 0 : kMaxFieldNumber + 1;
    switch (Pick(0, 9)) {
      case 0:
        return kMaxFieldNumber;
      case 1:
        return static_cast<uint64_t>(Pick(16, 5000));
      case 2:
        return static_cast<uint64_t>(Pick(1, 536870911));
      default:
        return static_cast<uint64_t>(Pick(1, 15));
    }
  }
  void Key(std::string& out, uint64_t number, int type) {
    const int extra = Pick(0, 7) != 0 ? 0 : Pick(0, 30) == 0 ? Pick(4, 9) : Pick(1, 3);
    Varint(out, number << 3 | static_cast<uint64_t>(type), extra);
  }
  void Field(std::string& out, int depth) {
    int type = Pick(0, 9);
    if (type >= 6 || type == 4) type = Pick(0, 1) * 2;  // mostly varints and strings
    if (Pick(0, 300) == 0) type = Pick(4, 7);
    if (type == 3 && depth > 4) type = 0;
    const uint64_t number = Number();
    Key(out, number, type);
    switch (type) {
      case 0:
        Varint(out, Value(), Pick(0, 9) == 0 ? Pick(1, 3) : 0);
        if (Pick(0, 300) == 0)
          out += std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff", 9) +
                 static_cast<char>(Pick(0, 3));
        break;
      case 1:
        out.append(8, static_cast<char>(Pick(0, 255)));
        break;
      case 2: {
        std::string body;
        if (Pick(0, 4) == 0) {
          for (int i = Pick(0, 6); i > 0; --i) Field(body, depth + 1);
        } else {
          body.assign(static_cast<size_t>(Pick(0, 3) == 0 ? Pick(0, 300) : Pick(0, 30)),
                      static_cast<char>(Pick(0, 255)));
        }
        uint64_t length = body.size();
        if (Pick(0, 300) == 0) length += static_cast<uint64_t>(Pick(1, 40));  // past the end
        Varint(out, length, Pick(0, 12) == 0 ? Pick(1, 2) : 0);
        out += body;
        break;
      }
      case 3:
        for (int i = Pick(0, 5); i > 0; --i) Field(out, depth + 1);
        Key(out, Pick(0, 40) == 0 ? number + 1 : number, 4);
        break;
      case 5:
        out.append(4, static_cast<char>(Pick(0, 255)));
        break;
      default:
        break;
    }
  }

  std::mt19937 rng_;
};

// Random cuts, empty segments among them.
std::vector<std::string_view> Cut(std::string_view payload, Fields& gen) {
  std::vector<std::string_view> segments;
  const int mode = gen.Pick(0, 3);
  size_t at = 0;
  while (at < payload.size()) {
    size_t n = mode == 0   ? payload.size()
               : mode == 1 ? static_cast<size_t>(gen.Pick(0, 20))
                           : static_cast<size_t>(gen.Pick(0, 400));
    n = std::min(n, payload.size() - at);
    segments.push_back(payload.substr(at, n));
    at += n;
  }
  if (gen.Pick(0, 3) == 0) segments.push_back({});
  return segments;
}

void ExpectSame(const WireCheck& got, const WireCheck& want, const std::string& what) {
  ASSERT_EQ(got.fault, want.fault) << what << ": " << got.Text() << " / " << want.Text();
  ASSERT_EQ(got.offset, want.offset) << what;
  ASSERT_EQ(got.value, want.value) << what;
  ASSERT_EQ(got.canonical, want.canonical) << what;
}

TEST(WireCheck, AgreesWithAByteAtATimeReader) {
  Fields gen(77031);
  int valid = 0, faults[8] = {};
  for (int i = 0; i < 30000; ++i) {
    const std::string payload = gen.Payload();
    const std::string_view whole[] = {payload};
    const WireCheck want = ByteCheck(whole);
    ++faults[static_cast<int>(want.fault)];
    const std::string name = "payload " + std::to_string(i);

    ExpectSame(CheckWire(whole), want, name + " whole");
    const std::vector<std::string_view> segments = Cut(payload, gen);
    ExpectSame(CheckWire(segments), want, name + " in segments");

    // The scanner, fed the same segments, of a known length or of one told
    // only by the end; its truncations past a piece are found at its last.
    for (const uint64_t length : {uint64_t{payload.size()}, WireScanner::kUnknownLength}) {
      WireScanner scanner;
      scanner.Reset(length);
      bool fed = true;
      for (std::string_view s : segments) {
        if (!(fed = scanner.Feed(s))) break;
      }
      if (fed) scanner.Finish();
      if (length == payload.size() || want.fault != Fault::kTruncated) {
        ExpectSame(scanner.result(), want, name + " scanned");
      } else {
        ASSERT_EQ(scanner.result().fault, Fault::kTruncated) << name;
      }
    }
    if (!want.ok()) continue;
    ++valid;
    std::string out;
    CanonicalizeWire(segments, out);
    ASSERT_EQ(out, ByteCanonical(payload)) << name;
  }
  // The generator must reach every outcome often enough to mean something.
  EXPECT_GT(valid, 6000);

  for (Fault f : {Fault::kTruncated, Fault::kVarintOverflow, Fault::kFieldNumber, Fault::kWireType,
                  Fault::kEndGroupAtTop, Fault::kEndGroupMismatch}) {
    EXPECT_GT(faults[static_cast<int>(f)], 200) << static_cast<int>(f);
  }
}

// Every varint length from 1 to 11 bytes as a key, a value and a length, with
// each of the last bytes that matter, placed at every offset near a segment's
// end, inside long runs of fields that the fast reader takes.
TEST(WireCheck, VarintsOfEveryLengthAtEveryPlace) {
  const std::string filler = std::string(
      "\x08\x96\x01\x12\x03"
      "abc",
      8);
  int cases = 0;
  for (int length = 1; length <= 11; ++length) {
    for (const uint8_t last : {0x00, 0x01, 0x02, 0x7f}) {
      std::string varint(static_cast<size_t>(length - 1), '\xff');
      varint.push_back(static_cast<char>(last));
      for (const std::string& field :
           {varint + "\x01", "\x08" + varint, "\x12" + varint + "xyz", "\x8b\x00" + varint}) {
        for (size_t before = 0; before < 24; ++before) {
          std::string payload;
          while (payload.size() < before) payload += filler;
          payload.resize(before / 8 * 8);
          payload += field;
          payload += filler + filler + filler;
          const std::string_view whole[] = {payload};
          const WireCheck want = ByteCheck(whole);
          ExpectSame(CheckWire(whole), want, "whole");
          for (size_t cut = 0; cut <= payload.size(); ++cut) {
            const std::string_view p = payload;
            const std::string_view parts[] = {p.substr(0, cut), p.substr(cut)};
            ExpectSame(CheckWire(parts), want, "cut at " + std::to_string(cut));
            WireScanner scanner;
            scanner.Reset(payload.size());
            if (scanner.Feed(parts[0]) && scanner.Feed(parts[1])) scanner.Finish();
            ExpectSame(scanner.result(), want, "scanned, cut at " + std::to_string(cut));
            ++cases;
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 10000);
}

// Deep groups go through both readers; the limit is found at the same key.
TEST(WireCheck, DeepGroupsAgreeWithTheByteReader) {
  for (const size_t depth : {kMaxGroupDepth - 1, kMaxGroupDepth, kMaxGroupDepth + 1}) {
    std::string payload;
    for (size_t i = 0; i < depth; ++i) payload += "\x0b\x08\x01";
    for (size_t i = 0; i < depth; ++i) payload += "\x0c";
    const std::string_view whole[] = {payload};
    ExpectSame(CheckWire(whole), ByteCheck(whole), "depth " + std::to_string(depth));
  }
}

}  // namespace
}  // namespace vantrel::grpc_proxy
