// The payload wire check against a plain recursive decoder written from the
// wire format's rules: both must accept and refuse the same payloads, the
// verdict must not depend on how the payload is split into segments (nor on
// whether the scanner is fed them as pieces), and a rewritten payload must
// hold the same fields with every top-level key minimal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "grpc_proxy/wire.h"

namespace {

using vantrel::grpc_proxy::CanonicalizeWire;
using vantrel::grpc_proxy::CheckWire;
using vantrel::grpc_proxy::kMaxFieldNumber;
using vantrel::grpc_proxy::kMaxGroupDepth;
using vantrel::grpc_proxy::WireCheck;
using vantrel::grpc_proxy::WireScanner;

struct Field {
  uint64_t number;
  unsigned type;
  bool minimal_key;
  std::string value;  // the value's bytes as written (a group: its contents)
  bool operator==(const Field& o) const {
    return number == o.number && type == o.type && value == o.value;
  }
};

class Reference {
 public:
  explicit Reference(std::string_view data) : data_(data) {}

  // The top-level fields, or nothing when the payload is not valid.
  std::optional<std::vector<Field>> Decode() {
    std::vector<Field> fields;
    if (!Fields(0, 0, &fields)) return std::nullopt;
    return fields;
  }

 private:
  bool Varint(uint64_t& value, size_t& length) {
    value = 0;
    for (size_t i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return false;
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      if (i == 9 && b > 1) return false;  // more than 64 bits
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        length = i + 1;
        return true;
      }
    }
    return false;
  }

  static size_t MinimalLength(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }

  // Reads fields until the end (group == 0) or the end-group key of `group`.
  bool Fields(uint64_t group, size_t depth, std::vector<Field>* out) {
    for (;;) {
      if (pos_ == data_.size()) return group == 0;
      uint64_t key;
      size_t key_length;
      if (!Varint(key, key_length)) return false;
      uint64_t number = key >> 3;
      unsigned type = key & 7;
      if (number < 1 || number > kMaxFieldNumber) return false;
      size_t start = pos_;
      switch (type) {
        case 0: {
          uint64_t v;
          size_t n;
          if (!Varint(v, n)) return false;
          break;
        }
        case 1:
          if (data_.size() - pos_ < 8) return false;
          pos_ += 8;
          break;
        case 5:
          if (data_.size() - pos_ < 4) return false;
          pos_ += 4;
          break;
        case 2: {
          uint64_t length;
          size_t n;
          if (!Varint(length, n)) return false;
          if (data_.size() - pos_ < length) return false;
          start = pos_;
          pos_ += length;
          break;
        }
        case 3: {
          if (depth + 1 > kMaxGroupDepth) return false;
          if (!Fields(number, depth + 1, nullptr)) return false;
          break;
        }
        case 4:
          return group != 0 && number == group;
        default:
          return false;
      }
      if (out) {
        // A group's value runs to the end of its end-group key.
        std::string_view value = data_.substr(start, pos_ - start);
        out->push_back(Field{number, type, key_length == MinimalLength(key), std::string(value)});
      }
    }
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Splits `data` into segments at cut points chosen by `seed`, empty segments included.
std::vector<std::string_view> Split(std::string_view data, uint8_t seed) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  uint32_t state = seed * 2654435761u + 1;
  while (pos < data.size()) {
    state = state * 1103515245u + 12345u;
    size_t n = (state >> 16) % 7;  // 0 adds an empty segment
    n = std::min(n, data.size() - pos);
    segments.push_back(data.substr(pos, n));
    pos += n;
  }
  if (seed & 1) segments.push_back(std::string_view());
  return segments;
}

bool SameVerdict(const WireCheck& a, const WireCheck& b) {
  return a.fault == b.fault && a.canonical == b.canonical && a.offset == b.offset &&
         a.value == b.value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the payload is cut into segments.
  uint8_t seed = bytes[0];
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  std::string_view whole[] = {data};
  WireCheck check = CheckWire(whole);
  std::vector<std::string_view> segments = Split(data, seed);
  WireCheck split = CheckWire(segments);
  FUZZ_CHECK(SameVerdict(check, split), "verdict depends on segmentation");
  // The scanner, fed the same segments as pieces, of a known length.
  WireScanner scanner;
  scanner.Reset(data.size());
  bool fed = true;
  for (std::string_view s : segments) {
    if (!(fed = scanner.Feed(s))) break;
  }
  if (fed) scanner.Finish();
  FUZZ_CHECK(SameVerdict(check, scanner.result()), "scanner says %s, check says %s",
             scanner.result().Text().c_str(), check.Text().c_str());
  FUZZ_CHECK(check.ok() == check.Text().empty(), "text %s", check.Text().c_str());
  if (!check.ok()) {
    FUZZ_CHECK(check.offset <= data.size(), "fault offset %llu past the end %zu",
               static_cast<unsigned long long>(check.offset), data.size());
  }

  std::optional<std::vector<Field>> fields = Reference(data).Decode();
  FUZZ_CHECK(check.ok() == fields.has_value(), "scanner says %s, reference says %s",
             check.ok() ? "valid" : check.Text().c_str(), fields ? "valid" : "invalid");
  if (!fields) return 0;

  bool minimal = true;
  for (const Field& f : *fields) minimal = minimal && f.minimal_key;
  FUZZ_CHECK(check.canonical == minimal, "canonical %d, reference %d", check.canonical, minimal);

  std::string out;
  CanonicalizeWire(segments, out);
  if (check.canonical) FUZZ_CHECK(out == data, "a canonical payload was changed");
  std::string_view rewritten[] = {out};
  WireCheck again = CheckWire(rewritten);
  FUZZ_CHECK(again.ok() && again.canonical, "rewritten payload: %s canonical %d",
             again.Text().c_str(), again.canonical);
  std::optional<std::vector<Field>> refields = Reference(out).Decode();
  FUZZ_CHECK(refields && *refields == *fields, "rewritten payload holds other fields");
  return 0;
}
