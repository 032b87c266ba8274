#include "grpc_proxy/wire.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace vantrel::grpc_proxy {
namespace {

// Reads consecutive segments as one byte sequence.
class Cursor {
 public:
  // With no segments the three pointers stay null and equal, which the reading methods treat as an
  // exhausted segment.
  explicit Cursor(std::span<const std::string_view> segments) : segments_(segments) {
    if (!segments_.empty()) Load(0);
  }

  bool AtEnd() {
    while (p_ == end_) {
      if (!Next()) return true;
    }
    return false;
  }

  uint64_t Offset() const { return base_ + static_cast<uint64_t>(p_ - begin_); }
  uint64_t OffsetOf(const char* at) const { return base_ + static_cast<uint64_t>(at - begin_); }

  // The unread bytes of the current segment, and moving within them.
  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  void set_pos(const char* p) { p_ = p; }

  bool Byte(uint8_t& b) {
    while (p_ == end_) {
      if (!Next()) return false;
    }
    b = static_cast<uint8_t>(*p_++);
    return true;
  }

  // Compares the count with what is left instead of advancing first, so a huge length taken from
  // the payload cannot overflow the pointer. On failure the cursor stands at the end of the input.
  bool Skip(uint64_t n) {
    for (;;) {
      uint64_t avail = static_cast<uint64_t>(end_ - p_);
      if (n <= avail) {
        p_ += n;
        return true;
      }
      n -= avail;
      p_ = end_;
      if (!Next()) return false;
    }
  }

  // Stops quietly when the input runs out, which lets a caller pass UINT64_MAX to mean the rest.
  void Copy(uint64_t n, std::string& out) {
    while (n > 0) {
      while (p_ == end_) {
        if (!Next()) return;
      }
      uint64_t take = std::min<uint64_t>(n, static_cast<uint64_t>(end_ - p_));
      out.append(p_, take);
      p_ += take;
      n -= take;
    }
  }

 private:
  void Load(size_t index) {
    index_ = index;
    begin_ = p_ = segments_[index].data();
    end_ = begin_ + segments_[index].size();
  }
  bool Next() {
    if (index_ + 1 >= segments_.size()) return false;
    base_ += static_cast<uint64_t>(end_ - begin_);
    Load(index_ + 1);
    return true;
  }

  std::span<const std::string_view> segments_;
  size_t index_ = 0;
  uint64_t base_ = 0;
  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

enum class VarintRead : uint8_t { kOk, kTruncated, kOverflow };

// Gathers seven bits per byte, lowest first: 96 01 gives 0x16 + (1 << 7) = 150 with length 2. The
// outputs are set only on kOk. Overlong forms are accepted, and the length tells the caller about
// them.
inline VarintRead ReadVarint(Cursor& c, uint64_t& value, int& length) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b;
    if (!c.Byte(b)) return VarintRead::kTruncated;
    if (i == 9) {
      // The tenth byte holds only the top bit of a 64-bit value.
      if (b > 1) return VarintRead::kOverflow;
      value = v | (uint64_t{b} << 63);
      length = 10;
      return VarintRead::kOk;
    }
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      value = v;
      length = i + 1;
      return VarintRead::kOk;
    }
  }
  return VarintRead::kOverflow;  // not reached
}

// Zero still takes one byte, hence the v | 1. For 127 the width is 7 and the result 1; for 128 the
// width is 8 and the result 2.
inline int VarintLength(uint64_t v) { return 1 + (std::bit_width(v | 1) - 1) / 7; }

// The cast keeps the low eight bits, with the top one set to mark that more follow: 300 becomes ac
// 02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Fields read straight from memory: eight bytes are loaded at a time, so a
// varint's end is found without looking at its bytes one by one.
constexpr uint64_t kStopBits = 0x8080808080808080;
// Bytes that must follow a field's start for the whole key (at most 8 bytes
// here) and a word after it to be loadable.
constexpr ptrdiff_t kFastSlack = 16;

inline uint64_t Load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The length (1 to 8) of the varint that starts with w's low byte; 0 when it
// runs longer than 8 bytes.
inline int ShortVarintLength(uint64_t w) {
  const uint64_t stops = ~w & kStopBits;
  return stops == 0 ? 0 : (std::countr_zero(stops) >> 3) + 1;
}

// The value of that varint, given that it is at most 8 bytes long.
inline uint64_t ShortVarintValue(uint64_t w) {
  const uint64_t stops = ~w & kStopBits;
  const uint64_t last = stops & (0 - stops);
  uint64_t x = w & (last ^ (last - 1)) & ~kStopBits;
  x = (x & 0x007f007f007f007f) | ((x & 0x7f007f007f007f00) >> 1);
  x = (x & 0x00003fff00003fff) | ((x & 0x3fff00003fff0000) >> 2);
  return (x & 0x000000000fffffff) | ((x & 0x0fffffff00000000) >> 4);
}

// Where the varint at `v` ends, or nullptr when it is longer than 8 bytes;
// at least 8 bytes must be readable at `v`. One- and two-byte varints, the
// common ones, are told by a branch each, which the processor predicts, so
// the next field's place is known before these bytes are loaded.
inline const char* ShortVarintEnd(const char* v) {
  if (static_cast<uint8_t>(v[0]) < 0x80) return v + 1;
  if (static_cast<uint8_t>(v[1]) < 0x80) return v + 2;
  const int n = ShortVarintLength(Load64(v));
  return n == 0 ? nullptr : v + n;
}

// The varint at `v` and where it ends, or nullptr when it is longer than 8
// bytes; at least 8 bytes must be readable at `v`.
inline const char* ShortVarint(const char* v, uint64_t& value) {
  const auto b0 = static_cast<uint8_t>(v[0]);
  if (b0 < 0x80) {
    value = b0;
    return v + 1;
  }
  const auto b1 = static_cast<uint8_t>(v[1]);
  if (b1 < 0x80) {
    value = (b0 & 0x7fu) | uint64_t{b1} << 7;
    return v + 2;
  }
  const uint64_t w = Load64(v);
  const int n = ShortVarintLength(w);
  if (n == 0) return nullptr;
  value = ShortVarintValue(w);
  return v + n;
}

// Passes over whole valid fields from `p` while at least kFastSlack bytes
// are left before `end`, with the same bookkeeping as the field-by-field
// readers (open groups, canonical flag, `on_long_key(key, key_length, at)`
// for every top-level key longer than needed). Stops at the start of the first field it does not
// take: a fault, a varint longer than 8 bytes, a value that runs past `end`,
// or too few bytes left; the careful readers then take that field.
template <class OnLongKey>
const char* FastFields(const char* p, const char* const end, std::vector<uint32_t>& groups,
                       bool& canonical, OnLongKey&& on_long_key) {
  size_t depth = groups.size();
  bool minimal = true;
  while (end - p >= kFastSlack) {
    // Most fields have a one-byte key and a one-byte length or a short
    // varint: those take a few instructions each.
    if (const auto k = static_cast<uint8_t>(p[0]); k >= 8 && k < 0x80) {
      if ((k & 7) == 2) {
        if (const size_t length = static_cast<uint8_t>(p[1]); length < 0x80) {
          const char* const bytes = p + 2;
          if (length > static_cast<size_t>(end - bytes)) break;
          p = bytes + length;
          continue;
        }
      } else if ((k & 7) == 0) {
        if (static_cast<uint8_t>(p[1]) < 0x80) {
          p += 2;
          continue;
        }
        if (static_cast<uint8_t>(p[2]) < 0x80) {
          p += 3;
          continue;
        }
      }
    }
    uint64_t key;
    const char* const value = ShortVarint(p, key);
    if (value == nullptr) break;
    const uint64_t number = key >> 3;
    if (number == 0 || number > kMaxFieldNumber) break;
    const int key_length = static_cast<int>(value - p);
    const bool top = depth == 0;
    const unsigned type = static_cast<unsigned>(key & 7);
    const char* next;
    // Tested in the order of how common the types are, each a branch of its
    // own: a pattern of types is then predicted better than one jump by type.
    if (type == 2) {
      uint64_t length;
      const char* const bytes = ShortVarint(value, length);
      if (bytes == nullptr || length > static_cast<uint64_t>(end - bytes)) break;
      next = bytes + length;
    } else if (type == 0) {
      next = ShortVarintEnd(value);
      if (next == nullptr) break;
    } else if (type == 5) {
      next = value + 4;
    } else if (type == 1) {
      next = value + 8;
    } else if (type == 3) {
      if (depth >= kMaxGroupDepth) break;
      groups.push_back(static_cast<uint32_t>(number));
      ++depth;
      next = value;
    } else if (type == 4) {
      if (top || groups.back() != number) break;
      groups.pop_back();
      --depth;
      next = value;
    } else {
      break;
    }
    // A longer key than needed ends in a zero byte.
    if (top && key_length > 1 && value[-1] == 0) {
      minimal = false;
      on_long_key(key, key_length, p);
    }
    p = next;
  }
  if (!minimal) canonical = false;
  return p;
}

// Walks the whole payload; `on_long_key(key, key_length, key_offset)` is
// called for every top-level key longer than needed.
template <class OnLongKey>
WireCheck Scan(Cursor& c, OnLongKey on_long_key) {
  // Open groups, innermost last; kept per thread so that deep payloads do not
  // allocate on every message.
  thread_local std::vector<uint32_t> groups;
  groups.clear();
  WireCheck r;
  auto fail = [&](WireCheck::Fault fault, uint64_t offset, uint64_t value = 0) {
    r.fault = fault;
    r.offset = offset;
    r.value = value;
    return r;
  };
  auto varint_fail = [&](VarintRead read, uint64_t offset) {
    return fail(read == VarintRead::kTruncated ? WireCheck::Fault::kTruncated
                                               : WireCheck::Fault::kVarintOverflow,
                offset);
  };

  for (;;) {
    if (c.end() - c.pos() >= kFastSlack) {
      c.set_pos(FastFields(c.pos(), c.end(), groups, r.canonical,
                           [&](uint64_t key, int key_length, const char* at) {
                             on_long_key(key, key_length, c.OffsetOf(at));
                           }));
    }
    if (c.AtEnd()) break;
    const uint64_t key_offset = c.Offset();
    uint64_t key;
    int key_length;
    if (VarintRead read = ReadVarint(c, key, key_length); read != VarintRead::kOk) {
      return varint_fail(read, key_offset);
    }
    const uint64_t number = key >> 3;
    const unsigned type = static_cast<unsigned>(key & 7);
    if (number == 0 || number > kMaxFieldNumber) {
      return fail(WireCheck::Fault::kFieldNumber, key_offset, number);
    }
    const bool top = groups.empty();
    if (top && key_length != VarintLength(key)) {
      r.canonical = false;
      on_long_key(key, key_length, key_offset);
    }
    const uint64_t value_offset = c.Offset();
    switch (type) {
      case 0: {
        uint64_t v;
        int n;
        if (VarintRead read = ReadVarint(c, v, n); read != VarintRead::kOk) {
          return varint_fail(read, value_offset);
        }
        break;
      }
      case 1:
        if (!c.Skip(8)) return fail(WireCheck::Fault::kTruncated, value_offset);
        break;
      case 2: {
        uint64_t length;
        int n;
        if (VarintRead read = ReadVarint(c, length, n); read != VarintRead::kOk) {
          return varint_fail(read, value_offset);
        }
        if (!c.Skip(length)) return fail(WireCheck::Fault::kTruncated, value_offset);
        break;
      }
      case 3:
        if (groups.size() >= kMaxGroupDepth) {
          return fail(WireCheck::Fault::kTooDeep, key_offset);
        }
        groups.push_back(static_cast<uint32_t>(number));
        break;
      case 4:
        if (top) return fail(WireCheck::Fault::kEndGroupAtTop, key_offset);
        if (groups.back() != number) {
          return fail(WireCheck::Fault::kEndGroupMismatch, key_offset, number);
        }
        groups.pop_back();
        break;
      case 5:
        if (!c.Skip(4)) return fail(WireCheck::Fault::kTruncated, value_offset);
        break;
      default:
        return fail(WireCheck::Fault::kWireType, key_offset, type);
    }
  }
  if (!groups.empty()) return fail(WireCheck::Fault::kTruncated, c.Offset());
  return r;
}

}  // namespace

std::string WireCheck::Text() const {
  std::string reason;
  switch (fault) {
    case Fault::kNone:
      return "";
    case Fault::kTruncated:
      reason = Format("unexpected end of data at offset %d", offset);
      break;
    case Fault::kVarintOverflow:
      reason = Format("varint overflows 64 bits at offset %d", offset);
      break;
    case Fault::kFieldNumber:
      reason = Format("invalid field number %d at offset %d", value, offset);
      break;
    case Fault::kWireType:
      reason = Format("invalid wire type %d at offset %d", value, offset);
      break;
    case Fault::kEndGroupAtTop:
      reason = Format("end-group key without a start-group at offset %d", offset);
      break;
    case Fault::kEndGroupMismatch:
      reason = Format("end-group key of field %d does not close the open group at offset %d", value,
                      offset);
      break;
    case Fault::kTooDeep:
      reason = Format("groups nested deeper than %d at offset %d", kMaxGroupDepth, offset);
      break;
  }
  return "proto: invalid wire format: " + reason;
}

WireCheck CheckWire(std::span<const std::string_view> segments) {
  Cursor c(segments);
  return Scan(c, [](uint64_t, int, uint64_t) {});
}

void WireScanner::Reset(uint64_t length) {
  state_ = State::kKey;
  length_ = length;
  offset_ = 0;
  varint_ = 0;
  varint_bytes_ = 0;
  skip_ = 0;
  groups_.clear();
  result_ = WireCheck();
}

bool WireScanner::Fail(WireCheck::Fault fault, uint64_t offset, uint64_t value) {
  result_.fault = fault;
  result_.offset = offset;
  result_.value = value;
  return false;
}

bool WireScanner::Feed(std::string_view data) {
  if (!result_.ok()) return false;
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    if (state_ == State::kSkip) {
      const uint64_t n = std::min<uint64_t>(skip_, static_cast<uint64_t>(end - p));
      p += n;
      offset_ += n;
      skip_ -= n;
      if (skip_ == 0) state_ = State::kKey;
      continue;
    }
    if (state_ == State::kKey && varint_bytes_ == 0) {
      // Whole fields are read at once where the piece holds them; not past
      // the payload's end, whose bytes are not this payload's.
      const uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(end - p), length_ - offset_);
      if (left >= kFastSlack) {
        const char* const q =
            FastFields(p, p + left, groups_, result_.canonical, [](uint64_t, int, const char*) {});
        offset_ += static_cast<uint64_t>(q - p);
        p = q;
        if (p == end) break;
      }
    }
    if (varint_bytes_ == 0) {
      varint_at_ = offset_;
      varint_ = 0;
      if (state_ == State::kKey) key_at_ = offset_;
    }
    const auto b = static_cast<uint8_t>(*p++);
    ++offset_;
    if (varint_bytes_ == 9) {
      // The tenth byte holds only the top bit of a 64-bit value.
      if (b > 1) return Fail(WireCheck::Fault::kVarintOverflow, varint_at_);
      varint_ |= uint64_t{b} << 63;
      varint_bytes_ = 10;
    } else {
      varint_ |= uint64_t{b & 0x7fu} << (7 * varint_bytes_);
      ++varint_bytes_;
      if (b >= 0x80) continue;
    }
    const int length = varint_bytes_;
    varint_bytes_ = 0;
    switch (state_) {
      case State::kKey:
        if (!OnKey(length)) return false;
        break;
      case State::kVarint:
        state_ = State::kKey;
        break;
      case State::kLength:
        if (varint_ > length_ - offset_) return Fail(WireCheck::Fault::kTruncated, varint_at_);
        skip_ = varint_;
        value_at_ = varint_at_;
        state_ = skip_ > 0 ? State::kSkip : State::kKey;
        break;
      case State::kSkip:
        break;
    }
  }
  return true;
}

bool WireScanner::OnKey(int key_length) {
  const uint64_t key = varint_;
  const uint64_t number = key >> 3;
  const unsigned type = static_cast<unsigned>(key & 7);
  if (number == 0 || number > kMaxFieldNumber) {
    return Fail(WireCheck::Fault::kFieldNumber, key_at_, number);
  }
  const bool top = groups_.empty();
  if (top && key_length != VarintLength(key)) result_.canonical = false;
  auto fixed = [&](uint64_t n) {
    if (n > length_ - offset_) return Fail(WireCheck::Fault::kTruncated, offset_);
    skip_ = n;
    value_at_ = offset_;
    state_ = State::kSkip;
    return true;
  };
  switch (type) {
    case 0:
      state_ = State::kVarint;
      return true;
    case 1:
      return fixed(8);
    case 2:
      state_ = State::kLength;
      return true;
    case 3:
      if (groups_.size() >= kMaxGroupDepth) return Fail(WireCheck::Fault::kTooDeep, key_at_);
      groups_.push_back(static_cast<uint32_t>(number));
      return true;
    case 4:
      if (top) return Fail(WireCheck::Fault::kEndGroupAtTop, key_at_);
      if (groups_.back() != number) {
        return Fail(WireCheck::Fault::kEndGroupMismatch, key_at_, number);
      }
      groups_.pop_back();
      return true;
    case 5:
      return fixed(4);
    default:
      return Fail(WireCheck::Fault::kWireType, key_at_, type);
  }
}

bool WireScanner::Finish() {
  if (!result_.ok()) return false;
  if (varint_bytes_ > 0) return Fail(WireCheck::Fault::kTruncated, varint_at_);
  if (state_ == State::kSkip) return Fail(WireCheck::Fault::kTruncated, value_at_);
  if (state_ != State::kKey || !groups_.empty()) {
    return Fail(WireCheck::Fault::kTruncated, offset_);
  }
  return true;
}

// The output is cleared before the input is read, so the segments must not point into it. The
// callback also runs for keys whose value later proves faulty, so an invalid payload would leave
// partly rewritten bytes.
void CanonicalizeWire(std::span<const std::string_view> segments, std::string& out) {
  out.clear();
  Cursor scan(segments);
  Cursor copy(segments);
  uint64_t copied = 0;  // offset up to which the input has been handled
  // For 88 00 01 the key is 8 with length 2 at offset 0: nothing is copied before it, two bytes
  // are skipped and 08 is written. The loop after the scan then adds the value 01.
  Scan(scan, [&](uint64_t key, int key_length, uint64_t key_offset) {
    copy.Copy(key_offset - copied, out);
    copy.Skip(static_cast<uint64_t>(key_length));
    copied = key_offset + static_cast<uint64_t>(key_length);
    AppendVarint(out, key);
  });
  while (!copy.AtEnd()) copy.Copy(UINT64_MAX, out);
}

}  // namespace vantrel::grpc_proxy
