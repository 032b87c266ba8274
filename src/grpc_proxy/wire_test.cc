/*
 * Checks a validator and rewriter of protobuf wire bytes against a hand-written table,
 * byte-by-byte feeding and seeded random payloads. Small helpers wrap the segment check, the
 * rewriter and the incremental scanner, and the tests want the same fault, offset and canonical
 * flag however the bytes are cut. For random payloads a simple recursive decoder gives the
 * expected verdict and rewritten bytes. Canonical concerns the keys of top-level fields: an
 * overlong one is shortened, while values, lengths and whatever lies inside a group are kept as
 * they came.
 */
#include "grpc_proxy/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vantrel::grpc_proxy {
namespace {

using Fault = WireCheck::Fault;

// Pairs hex digits into bytes: '9' then '6' gives 9 << 4 | 6 = 0x96. Only digits and lower-case a
// to f count, and a last digit without a partner is dropped, so table entries need whole pairs.
std::string Hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;  // spaces group the bytes
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

WireCheck Check(std::string_view payload) {
  std::string_view one[] = {payload};
  return CheckWire(one);
}

std::string Canonical(std::string_view payload) {
  std::string out;
  std::string_view one[] = {payload};
  CanonicalizeWire(one, out);
  return out;
}

// The scanner fed the payload in the pieces `cuts` makes of it.
WireCheck Scanned(std::string_view payload, std::initializer_list<size_t> cuts) {
  WireScanner scanner;
  scanner.Reset(payload.size());
  size_t at = 0;
  for (size_t cut : cuts) {
    // Cuts are offsets from the start of the payload and must not decrease, or cut - at would
    // wrap. Cuts 2 and 5 in nine bytes feed 0-2, 2-5 and, after the loop, 5-9.
    if (!scanner.Feed(payload.substr(at, cut - at))) return scanner.result();
    at = cut;
  }
  if (scanner.Feed(payload.substr(at))) scanner.Finish();
  return scanner.result();
}

// Every way of cutting the payload into three segments (some empty) must give
// the same answer as the whole, from the segment check and from the scanner
// fed the segments one by one.
void ExpectSameWhenSplit(const std::string& payload, const WireCheck& whole,
                         const std::string& canonical, const std::string& name) {
  // The first cut takes each position; the second starts there and moves on by three, so a = 2 in
  // nine bytes gives b = 2, 5 and 8. A failed assertion leaves this function only, so the calling
  // table goes on to its next case.
  for (size_t a = 0; a <= payload.size(); ++a) {
    for (size_t b = a; b <= payload.size(); b += 3) {
      std::string_view p = payload;
      std::string_view parts[] = {p.substr(0, a), p.substr(a, b - a), p.substr(b)};
      WireCheck split = CheckWire(parts);
      ASSERT_EQ(split.fault, whole.fault) << name << " split at " << a << "," << b;
      ASSERT_EQ(split.offset, whole.offset) << name << " split at " << a << "," << b;
      WireCheck scanned = Scanned(payload, {a, b});
      ASSERT_EQ(scanned.fault, whole.fault) << name << " scanned in pieces at " << a << "," << b;
      ASSERT_EQ(scanned.offset, whole.offset) << name << " scanned in pieces at " << a << "," << b;
      ASSERT_EQ(scanned.value, whole.value) << name << " scanned in pieces at " << a << "," << b;
      if (whole.ok()) {
        ASSERT_EQ(scanned.canonical, whole.canonical) << name;
        ASSERT_EQ(split.canonical, whole.canonical) << name;
        std::string out;
        CanonicalizeWire(parts, out);
        ASSERT_EQ(out, canonical) << name << " split at " << a << "," << b;
      }
    }
  }
}

TEST(WireCheck, Table) {
  struct Case {
    std::string name;
    std::string hex;
    Fault fault;
    bool canonical;
    std::string canonical_hex;  // the rewritten form when not canonical
    // Read only for faults. A cut-off value is reported where the value starts, a bad key where
    // the key starts, and an unclosed group at the end of the payload.
    uint64_t offset;
  };
  // Keys are field << 3 | type as a varint. 88 01 is 8 + (1 << 7) = 136, field 17, and needs both
  // bytes; 88 00 is 8, field 1, and shrinks to 08. 80 80 80 80 10 is 2^32, field 536870912, one
  // past the largest. In a ten-byte varint the last byte has room for bit 63 alone, so 01 passes
  // and 02 overflows.
  const Case cases[] = {
      {"empty", "", Fault::kNone, true, "", 0},
      {"varint", "08 96 01", Fault::kNone, true, "", 0},
      {"two-byte key needed", "88 01 01", Fault::kNone, true, "", 0},
      {"two-byte key not needed", "88 00 01", Fault::kNone, false, "08 01", 0},
      {"five-byte key", "88 80 80 80 00 05", Fault::kNone, false, "08 05", 0},
      {"non-minimal value kept", "08 80 00", Fault::kNone, true, "", 0},
      {"bytes", "0a 05 68 65 6c 6c 6f", Fault::kNone, true, "", 0},
      {"non-minimal length kept", "88 00 01 0a 81 00 41", Fault::kNone, false, "08 01 0a 81 00 41",
       0},
      {"fixed64", "09 01 02 03 04 05 06 07 08", Fault::kNone, true, "", 0},
      {"fixed32", "0d 01 02 03 04", Fault::kNone, true, "", 0},
      {"group", "0b 08 01 0c", Fault::kNone, true, "", 0},
      {"empty group", "0b 0c", Fault::kNone, true, "", 0},
      {"nested groups", "0b 13 1a 00 14 0c", Fault::kNone, true, "", 0},
      {"long key inside group kept", "0b 88 00 01 0c", Fault::kNone, true, "", 0},
      {"long group key shortened", "8b 00 88 00 01 8c 00 10 02", Fault::kNone, false,
       "0b 88 00 01 8c 00 10 02", 0},
      {"largest field number", "f8 ff ff ff 0f 00", Fault::kNone, true, "", 0},
      {"ten-byte varint", "08 ff ff ff ff ff ff ff ff ff 01", Fault::kNone, true, "", 0},
      {"every wire type", "08 01 11 01 02 03 04 05 06 07 08 1a 01 61 23 28 01 24 2d 01 02 03 04",
       Fault::kNone, true, "", 0},
      {"wire type 7", "0f 01", Fault::kWireType, true, "", 0},
      {"wire type 6", "08 01 0e", Fault::kWireType, true, "", 2},
      {"wire type 7 in group", "0b 0f 0c", Fault::kWireType, true, "", 1},
      {"field 0", "00 01", Fault::kFieldNumber, true, "", 0},
      {"field too large", "80 80 80 80 10 00", Fault::kFieldNumber, true, "", 0},
      {"field too large in group", "0b 80 80 80 80 10 00 0c", Fault::kFieldNumber, true, "", 1},
      {"end group at top", "0c", Fault::kEndGroupAtTop, true, "", 0},
      {"mismatched end group", "0b 14", Fault::kEndGroupMismatch, true, "", 1},
      {"unclosed group", "0b 08 01", Fault::kTruncated, true, "", 3},
      {"truncated key", "88", Fault::kTruncated, true, "", 0},
      {"truncated varint", "08 96", Fault::kTruncated, true, "", 1},
      {"truncated bytes", "0a 05 68 65", Fault::kTruncated, true, "", 1},
      {"huge length", "0a ff ff ff ff ff ff ff ff 7f", Fault::kTruncated, true, "", 1},
      {"truncated fixed64", "09 01 02 03", Fault::kTruncated, true, "", 1},
      {"truncated fixed32", "0d 01 02", Fault::kTruncated, true, "", 1},
      {"varint overflow", "08 ff ff ff ff ff ff ff ff ff 02", Fault::kVarintOverflow, true, "", 1},
      {"eleven-byte varint", "08 80 80 80 80 80 80 80 80 80 80 00", Fault::kVarintOverflow, true,
       "", 1},
      {"key overflow", "ff ff ff ff ff ff ff ff ff 7f", Fault::kVarintOverflow, true, "", 0},
  };
  for (const Case& c : cases) {
    std::string payload = Hex(c.hex);
    WireCheck r = Check(payload);
    EXPECT_EQ(r.fault, c.fault) << c.name << ": " << r.Text();
    if (!r.ok()) {
      EXPECT_EQ(r.offset, c.offset) << c.name;
      EXPECT_TRUE(r.Text().starts_with("proto: invalid wire format: ")) << c.name;
    } else {
      EXPECT_EQ(r.canonical, c.canonical) << c.name;
      std::string expected = c.canonical ? payload : Hex(c.canonical_hex);
      EXPECT_EQ(Canonical(payload), expected) << c.name;
    }
    ExpectSameWhenSplit(payload, r, r.ok() ? Canonical(payload) : "", c.name);
  }
}

TEST(WireCheck, GroupDepthLimit) {
  // 0x0b opens a group of field 1 (1 << 3 | 3) and 0x0c closes it, so depth 2 gives 0b 0b 0c 0c.
  auto nested = [](size_t depth) {
    std::string p;
    for (size_t i = 0; i < depth; ++i) p += '\x0b';
    for (size_t i = 0; i < depth; ++i) p += '\x0c';
    return p;
  };
  EXPECT_TRUE(Check(nested(kMaxGroupDepth)).ok());
  WireCheck deep = Check(nested(kMaxGroupDepth + 1));
  EXPECT_EQ(deep.fault, Fault::kTooDeep);
  // Each opening key is one byte, so the key at offset n opens level n + 1; the first one over the
  // limit sits at offset kMaxGroupDepth.
  EXPECT_EQ(deep.offset, kMaxGroupDepth);
  const std::string too_deep = nested(kMaxGroupDepth + 1);
  WireCheck scanned = Scanned(too_deep, {too_deep.size() / 3});
  EXPECT_EQ(scanned.fault, Fault::kTooDeep);
  EXPECT_EQ(scanned.offset, kMaxGroupDepth);
}

// Fed a byte at a time, the scanner stops at the first byte that shows the
// fault: a length or a fixed value longer than what is left is known at once.
TEST(WireScanner, FindsAFaultAtTheFirstByteThatShowsIt) {
  struct Case {
    std::string name;
    std::string hex;
    size_t length;  // the payload's announced length
    // Zero-based index of the byte whose Feed must return false. For 08 01 09 01 with six bytes
    // announced it is 2: the key 09 calls for eight bytes and three are left. For 0a 80 80 04 it
    // is 3, where the length completes as 4 << 14 = 65536.
    size_t failing_byte;
  } cases[] = {
      {"wire type 7 after a field", "08 01 0f 00 00 00", 6, 2},
      {"length past the end", "0a 10 41 41", 4, 1},
      {"length past the end of a long payload", "0a 80 80 04 41", 50000, 3},
      {"fixed64 past the end", "08 01 09 01", 6, 2},
      {"end group at top", "08 01 0c 00", 4, 2},
      {"overflowing varint", "08 ff ff ff ff ff ff ff ff ff 02 00", 12, 10},
  };
  for (const Case& c : cases) {
    std::string payload = Hex(c.hex);
    WireScanner scanner;
    scanner.Reset(c.length);
    size_t failed = payload.size();
    for (size_t i = 0; i < payload.size(); ++i) {
      if (!scanner.Feed(std::string_view(payload).substr(i, 1))) {
        failed = i;
        break;
      }
    }
    EXPECT_EQ(failed, c.failing_byte) << c.name << ": " << scanner.result().Text();
    EXPECT_FALSE(scanner.result().ok()) << c.name;
  }
  // A valid payload passes, and reset the scanner checks the next one.
  WireScanner scanner;
  scanner.Reset(3);
  EXPECT_TRUE(scanner.Feed(Hex("08 96 01")) && scanner.Finish());
  // Reset has to clear the state a fault or an open group leaves behind. Here 0b opens field 1 and
  // 14 ends field 2 (2 << 3 | 4), hence the mismatch.
  scanner.Reset(2);
  EXPECT_TRUE(scanner.Feed(Hex("0b")));
  EXPECT_FALSE(scanner.Feed(Hex("14")));
  EXPECT_EQ(scanner.result().fault, Fault::kEndGroupMismatch);
  scanner.Reset(1);
  EXPECT_TRUE(scanner.Feed(Hex("0b")));
  EXPECT_FALSE(scanner.Finish());
  EXPECT_EQ(scanner.result().Text(),
            "proto: invalid wire format: unexpected end of data at offset 1");
}

TEST(WireCheck, Texts) {
  EXPECT_EQ(Check(Hex("0f")).Text(), "proto: invalid wire format: invalid wire type 7 at offset 0");
  EXPECT_EQ(Check(Hex("0a 05")).Text(),
            "proto: invalid wire format: unexpected end of data at offset 1");
  EXPECT_EQ(Check("").Text(), "");
}

// A plain recursive decoder over contiguous bytes, written the obvious way.
struct Reference {
  const std::string& s;
  // Shared by nested Fields calls: the inner call leaves it just past the group's end key, where
  // the outer one goes on.
  size_t pos = 0;

  // Collects seven bits a byte, lowest first: 96 01 is 0x16 + (1 << 7) = 150, with len 2. It fails
  // when the bytes run out or the tenth byte is above 1.
  bool Varint(uint64_t& v, size_t& len) {
    v = 0;
    size_t start = pos;
    for (int i = 0; i < 10; ++i) {
      if (pos >= s.size()) return false;
      uint8_t b = static_cast<uint8_t>(s[pos++]);
      if (i == 9 && b > 1) return false;
      v |= uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) {
        len = pos - start;
        return true;
      }
    }
    return false;
  }

  // Parses fields until the end (group 0) or the end-group key of `group`.
  bool Fields(uint64_t group, size_t depth, std::string* out, bool* canonical) {
    while (pos < s.size()) {
      size_t key_start = pos;
      uint64_t key;
      size_t key_len;
      if (!Varint(key, key_len)) return false;
      uint64_t num = key >> 3;
      int type = static_cast<int>(key & 7);
      if (num < 1 || num > 536870911) return false;
      if (type == 4) return group != 0 && num == group;
      // Inside a group out is null, because the enclosing top-level field copies the group's bytes
      // unchanged.
      if (out) {
        uint64_t k = key;
        std::string minimal;
        // Encodes the key afresh in as few bytes as it needs: key 8 read from 88 00 had key_len 2
        // and comes out as the single byte 08, so the payload is not canonical.
        do {
          minimal.push_back(static_cast<char>((k & 0x7f) | (k >= 0x80 ? 0x80 : 0)));
          k >>= 7;
        } while (k);
        if (minimal.size() != key_len) *canonical = false;
        *out += minimal;
      }
      size_t value_start = pos;
      uint64_t v;
      size_t n;
      switch (type) {
        case 0:
          if (!Varint(v, n)) return false;
          break;
        case 1:
          if (s.size() - pos < 8) return false;
          pos += 8;
          break;
        case 2:
          // Comparing v with what is left avoids pos + v, which could wrap for a length near 2^64.
          if (!Varint(v, n) || v > s.size() - pos) return false;
          pos += v;
          break;
        case 3:
          // The top level is depth 0, so kMaxGroupDepth groups may be open at once and one more
          // fails.
          if (depth + 1 > kMaxGroupDepth) return false;
          if (!Fields(num, depth + 1, nullptr, nullptr)) return false;
          break;
        case 5:
          if (s.size() - pos < 4) return false;
          pos += 4;
          break;
        default:
          return false;
      }
      // For a group this span takes in the nested fields and the end key, since the inner call has
      // moved pos past them; for bytes it takes in the length as written.
      if (out) out->append(s, value_start, pos - value_start);
      (void)key_start;
    }
    return group == 0;
  }
};

// Random payloads: mostly well-formed messages with occasional damage.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // The depth limits groups only; bytes fields may nest messages at any level. Past depth 6 the
  // recursion still dies out: of three fields on average, half become bytes and a third of those
  // hold a message, so each message breeds half of one.
  std::string Message(int depth) {
    std::string out;
    int fields = Pick(0, 6);
    for (int i = 0; i < fields; ++i) Field(out, depth);
    return out;
  }

  // Picks 3 and 4 change nothing, so at least two payloads in five come back whole. Of the real
  // changes only the insertion works on an empty payload.
  std::string Damaged(std::string p) {
    switch (Pick(0, 4)) {
      case 0:
        if (!p.empty())
          p[Pick(0, static_cast<int>(p.size()) - 1)] = static_cast<char>(Pick(0, 255));
        break;
      case 1:
        if (!p.empty()) p.resize(Pick(0, static_cast<int>(p.size()) - 1));
        break;
      case 2:
        p.insert(p.begin() + Pick(0, static_cast<int>(p.size())), static_cast<char>(Pick(0, 255)));
        break;
      default:
        break;
    }
    return p;
  }

  std::string RandomBytes() {
    std::string p(Pick(0, 24), '\0');
    for (char& c : p) c = static_cast<char>(Pick(0, 3) == 0 ? Pick(0, 255) : Pick(0, 0x20));
    return p;
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  // Padding keeps the value: v = 1 with extra 2 writes 81 80 00. The first loop sets the
  // continuation bit on the last real byte too, because more bytes follow it.
  void Varint(std::string& out, uint64_t v, int extra) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      if (v || extra > 0) b |= 0x80;
      out.push_back(static_cast<char>(b));
    } while (v);
    // Longer than needed: continuation bytes carrying zero bits.
    for (; extra > 0; --extra) out.push_back(static_cast<char>(extra > 1 ? 0x80 : 0x00));
  }
  void Key(std::string& out, uint64_t num, int type) {
    // One key in six gets one to three spare bytes, which is what gives the rewriter work in
    // well-formed messages.
    Varint(out, num << 3 | static_cast<uint64_t>(type), Pick(0, 5) == 0 ? Pick(1, 3) : 0);
  }
  void Field(std::string& out, int depth) {
    uint64_t num = Pick(0, 9) == 0 ? static_cast<uint64_t>(Pick(1, 536870911)) : Pick(1, 40);
    int type = Pick(0, 5);
    if (type == 4 || (type == 3 && depth > 6)) type = 2;
    Key(out, num, type);
    switch (type) {
      case 0:
        // The shift spreads the values over all varint lengths. A ten-byte value that also gets
        // the spare byte is too long and must be refused, so even an undamaged message can be
        // invalid.
        Varint(out, std::uniform_int_distribution<uint64_t>()(rng_) >> Pick(0, 63),
               Pick(0, 8) == 0 ? 1 : 0);
        break;
      case 1:
        out.append(8, static_cast<char>(Pick(0, 255)));
        break;
      case 2: {
        std::string inner = Pick(0, 2) == 0 ? Message(depth + 1) : std::string(Pick(0, 5), 'x');
        Varint(out, inner.size(), 0);
        out += inner;
        break;
      }
      case 3:
        out += Message(depth + 1);
        Key(out, num, 4);
        break;
      case 5:
        out.append(4, static_cast<char>(Pick(0, 255)));
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(WireCheck, AgreesWithAReferenceDecoderOnRandomPayloads) {
  Generator gen(20240611);
  int valid = 0, rewritten = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    switch (gen.Pick(0, 2)) {
      case 0:
        p = gen.Message(0);
        break;
      case 1:
        p = gen.Damaged(gen.Message(0));
        break;
      default:
        p = gen.RandomBytes();
        break;
    }
    Reference ref{p};
    std::string expected;
    bool expected_canonical = true;
    bool expected_ok = ref.Fields(0, 0, &expected, &expected_canonical);

    size_t cut1 = gen.Pick(0, static_cast<int>(p.size()));
    size_t cut2 = gen.Pick(static_cast<int>(cut1), static_cast<int>(p.size()));
    std::string_view v = p;
    std::string_view parts[] = {v.substr(0, cut1), v.substr(cut1, cut2 - cut1), v.substr(cut2)};
    WireCheck r = CheckWire(parts);
    // The reference knows no fault kinds or offsets, so it settles only validity; kinds and
    // offsets are compared between the segment check and the scanner.
    ASSERT_EQ(r.ok(), expected_ok) << "case " << i << ": " << r.Text();
    WireCheck scanned = Scanned(p, {cut1, cut2});
    ASSERT_EQ(scanned.fault, r.fault) << "case " << i << ": " << scanned.Text();
    ASSERT_EQ(scanned.offset, r.offset) << "case " << i;
    ASSERT_EQ(scanned.canonical, r.canonical) << "case " << i;
    if (!expected_ok) continue;
    ++valid;
    ASSERT_EQ(r.canonical, expected_canonical) << "case " << i;
    std::string out;
    CanonicalizeWire(parts, out);
    ASSERT_EQ(out, expected) << "case " << i;
    if (!r.canonical) ++rewritten;
  }
  // The generator must exercise both outcomes and the rewrite.
  EXPECT_GT(valid, 5000);
  EXPECT_GT(rewritten, 500);
}

}  // namespace
}  // namespace vantrel::grpc_proxy
