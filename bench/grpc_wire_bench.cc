// The payload check on typical payloads, one contiguous slice and many.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "grpc_proxy/wire.h"

namespace vantrel::grpc_proxy {
namespace {

// About 64 bytes: a few scalars, a string and a small nested message.
std::string Small() {
  return std::string(
      "\x08\x96\x01\x10\x01\x1a\x14vantrel relay bench!\x22\x0c\x08\x01\x12\x08"
      "abcdefgh\x29\x01\x02\x03\x04\x05\x06\x07\x08\x35\x01\x02\x03\x04\x40\x7f",
      64);
}

// Small varint fields only: the worst case per byte.
std::string Dense(size_t size) {
  // Appends whole three-byte fields, a one-byte tag and the two-byte varint 150, so the result
  // never ends inside a field: a size of 1 << 20 gives 349525 fields, 1048575 bytes.
  std::string out;
  while (out.size() + 3 <= size) out += "\x08\x96\x01";
  return out;
}

// About one field per 16 bytes: one- and two-byte varints (field 1)
// alternating with strings of 8-27 bytes (field 2), as grpc_bench's
// field-dense scenario sends them.
std::string FieldDense(size_t size) {
  std::string out;
  uint32_t v = 1;
  while (out.size() + 64 < size) {
    out.push_back('\x08');
    v = v * 1103515245u + 12345u;
    uint32_t x = (v >> 16) & 0x3fff;
    while (x >= 0x80) {
      out.push_back(static_cast<char>((x & 0x7f) | 0x80));
      x >>= 7;
    }
    out.push_back(static_cast<char>(x));
    size_t len = 8 + (v >> 8) % 20;
    out.push_back('\x12');
    out.push_back(static_cast<char>(len));
    for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>('a' + (i + v) % 26));
  }
  size_t len = size - out.size() - 2;
  out.push_back('\x12');
  out.push_back(static_cast<char>(len));
  out.append(len, 'z');
  return out;
}

// One bytes field.
std::string Blob(size_t size) {
  std::string out = "\x0a";
  // Needs a size of at least 4, as the subtraction is unsigned. For 16 KiB the body is 16380 bytes
  // and its length varint the two bytes fc 7f, so the payload comes to 16383 bytes.
  size_t body = size - 4;
  for (size_t v = body;; v >>= 7) {
    out.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  out.append(body, 'x');
  return out;
}

void Check(benchmark::State& state, const std::string& payload, size_t slice) {
  std::vector<std::string_view> segments;
  // The views point into payload, which must outlive the loop; substr shortens the last one. With
  // slices of 8192 bytes, not a multiple of 3, the dense payload gives 128 segments and its first
  // boundary splits a field.
  for (size_t at = 0; at < payload.size(); at += slice) {
    segments.push_back(std::string_view(payload).substr(at, slice));
  }
  for (auto _ : state) {
    WireCheck r = CheckWire(segments);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

// The scanner fed the payload in pieces of `piece` bytes, as a long message
// arrives in DATA frames.
void Scan(benchmark::State& state, const std::string& payload, size_t piece) {
  WireScanner scanner;
  for (auto _ : state) {
    scanner.Reset(payload.size());
    for (size_t at = 0; at < payload.size(); at += piece) {
      scanner.Feed(std::string_view(payload).substr(at, piece));
    }
    benchmark::DoNotOptimize(scanner.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_Small(benchmark::State& s) { Check(s, Small(), 1 << 20); }
void BM_Blob16K(benchmark::State& s) { Check(s, Blob(16 << 10), 1 << 20); }
void BM_Dense1M(benchmark::State& s) { Check(s, Dense(1 << 20), 1 << 20); }
void BM_Dense1MInSlices(benchmark::State& s) { Check(s, Dense(1 << 20), 8192); }
void BM_FieldDense16K(benchmark::State& s) { Check(s, FieldDense(16 << 10), 1 << 20); }
void BM_ScanFieldDense1M(benchmark::State& s) { Scan(s, FieldDense(1 << 20), 16384); }
void BM_ScanBlob1M(benchmark::State& s) { Scan(s, Blob(1 << 20), 16384); }

void BM_CanonicalizeSmall(benchmark::State& state) {
  std::string payload = "\x88\x00" + Small().substr(1);
  std::string_view one[] = {payload};
  std::string out;
  for (auto _ : state) {
    CanonicalizeWire(one, out);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_Small);
BENCHMARK(BM_Blob16K);
BENCHMARK(BM_Dense1M);
BENCHMARK(BM_Dense1MInSlices);
BENCHMARK(BM_FieldDense16K);
BENCHMARK(BM_ScanFieldDense1M);
BENCHMARK(BM_ScanBlob1M);
BENCHMARK(BM_CanonicalizeSmall);

}  // namespace
}  // namespace vantrel::grpc_proxy
