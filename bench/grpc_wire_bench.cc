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

void BM_Small(benchmark::State& s) { Check(s, Small(), 1 << 20); }
void BM_Blob16K(benchmark::State& s) { Check(s, Blob(16 << 10), 1 << 20); }
void BM_Dense1M(benchmark::State& s) { Check(s, Dense(1 << 20), 1 << 20); }
void BM_Dense1MInSlices(benchmark::State& s) { Check(s, Dense(1 << 20), 8192); }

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
BENCHMARK(BM_CanonicalizeSmall);

}  // namespace
}  // namespace vantrel::grpc_proxy
