/*
 * Decides whether an address and port may be dialed. Listeners record their ports in a
 * process-wide table; Refuses looks there first, then compares the address with the configured
 * networks. New parses those networks once into 16-byte form, IPv4 as IPv4-mapped IPv6, so that
 * one prefix comparison serves both families while a flag keeps them apart. A refusal becomes an
 * Error with a marker as its cause, which IsForbidden finds again under later wrapping.
 */
#include "net/dial_policy.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace vantrel::net {

namespace asio = boost::asio;

namespace {

// Ports are few: the proxy listener, the gRPC listener, the diagnostics.
constexpr size_t kMaxOwnPorts = 16;
// Filled from the front and never cleared, zero marking a free slot, so no gap may appear: readers
// stop at the first zero. Atomics let listeners and dialers on different threads share it without
// a lock.
std::array<std::atomic<uint16_t>, kMaxOwnPorts> own_ports;

// IsForbidden compares this text exactly, so an unrelated error must not use the same words.
constexpr std::string_view kForbiddenMark = "forbidden destination";

asio::ip::address_v6::bytes_type Mapped(const asio::ip::address& address) {
  if (address.is_v4())
    return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

// The address as IPv4 when it is IPv4-mapped IPv6.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Reads the interfaces afresh on each call, so addresses added later are seen. Expects an address
// already unmapped, since the families are compared as they stand.
bool InterfaceAddress(const asio::ip::address& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    const sockaddr* sa = entry->ifa_addr;
    // An interface may be listed without an address.
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET && address.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      found = asio::ip::address_v4(bytes) == address.to_v4();
    } else if (sa->sa_family == AF_INET6 && address.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      // Built from the bytes alone, which drops the scope id: a link-local address matches with or
      // without its zone.
      found = asio::ip::address_v6(bytes) == asio::ip::address_v6(address.to_v6().to_bytes());
    }
  }
  freeifaddrs(list);
  return found;
}

// Compares the whole bytes, then the leading bits of the next one. Prefix 108 means 13 bytes and 4
// bits under the mask 0xF0.
bool PrefixMatches(const asio::ip::address_v6::bytes_type& a,
                   const asio::ip::address_v6::bytes_type& b, int prefix) {
  int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  int rest = prefix % 8;
  // Also keeps prefix 128 from reading a[16], past the end of the array.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

void NoteOwnPort(uint16_t port) {
  if (port == 0) return;
  for (auto& slot : own_ports) {
    uint16_t seen = slot.load(std::memory_order_acquire);
    if (seen == port) return;
    if (seen == 0) {
      uint16_t empty = 0;
      // Another listener may take the slot after the load. The failed exchange leaves that
      // listener's port in empty: the same port ends the search, a different one sends it to the
      // next slot.
      if (slot.compare_exchange_strong(empty, port, std::memory_order_acq_rel)) return;
      if (empty == port) return;
    }
  }
}

bool IsOwnPort(uint16_t port) {
  for (const auto& slot : own_ports) {
    uint16_t seen = slot.load(std::memory_order_acquire);
    if (seen == 0) return false;
    if (seen == port) return true;
  }
  return false;
}

bool IsLocalAddress(const asio::ip::address& given) {
  asio::ip::address address = Unmapped(given);
  if (address.is_loopback() || address.is_unspecified()) return true;
  // The whole of 127.0.0.0/8 answers on the loopback interface.
  if (address.is_v4() && (address.to_v4().to_uint() >> 24) == 127) return true;
  return InterfaceAddress(address);
}

// All or nothing: a bad entry discards those parsed before it. Host bits in an address are kept
// but do not matter, as the comparison stops at the prefix.
Result<std::shared_ptr<const DialPolicy>> DialPolicy::New(const std::vector<std::string>& deny) {
  auto policy = std::make_shared<DialPolicy>();
  for (const std::string& entry : deny) {
    std::string_view text = entry;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::string_view host = text;
    std::optional<int> prefix;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
      host = text.substr(0, slash);
      std::string_view digits = text.substr(slash + 1);
      int value = -1;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars stops at the first character it cannot use, hence the check that it reached the
      // end. A minus sign is read, so -1 passes here and fails the range check below.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return Fail(Format("invalid network %q in server.http.deny_networks", entry));
      }
      prefix = value;
    }
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(std::string(host), ec);
    if (ec) return Fail(Format("invalid network %q in server.http.deny_networks", entry));
    int bits = address.is_v4() ? 32 : 128;
    // A bare address gets the full width of its family.
    int length = prefix.value_or(bits);
    if (length < 0 || length > bits) {
      return Fail(Format("invalid network %q in server.http.deny_networks", entry));
    }
    Network network;
    network.base = Mapped(address);
    // The mapped form puts 96 fixed bits before an IPv4 address: /8 becomes 104, /0 becomes 96.
    network.prefix = address.is_v4() ? length + 96 : length;
    // A block inside ::ffff:0:0/96 is an IPv4 block written in IPv6.
    network.v4 = address.is_v4() || (address.to_v6().is_v4_mapped() && length >= 96);
    network.text = std::string(text);
    policy->denied_.push_back(std::move(network));
  }
  return std::shared_ptr<const DialPolicy>(std::move(policy));
}

std::optional<std::string> DialPolicy::Refuses(const asio::ip::address& address,
                                               uint16_t port) const {
  // The port goes first: it costs a few atomic loads and spares dials to other ports the interface
  // scan.
  if (IsOwnPort(port) && IsLocalAddress(address)) {
    return std::string("a listening port of this proxy");
  }
  if (!denied_.empty()) {
    asio::ip::address plain = Unmapped(address);
    asio::ip::address_v6::bytes_type bytes = Mapped(plain);
    for (const Network& network : denied_) {
      // Without the family test, ::/0 would match IPv4 addresses in their mapped form too.
      if (network.v4 == plain.is_v4() && PrefixMatches(bytes, network.base, network.prefix)) {
        return Format("address in denied network %s", network.text);
      }
    }
  }
  return std::nullopt;
}

Error ForbiddenError(std::string_view endpoint, std::string_view why) {
  return Error(Format("dial tcp %s: forbidden: %s", endpoint, why),
               Error(std::string(kForbiddenMark)));
}

bool IsForbidden(const Error& error) {
  for (const Error* e = &error; e; e = e->Cause()) {
    if (e->Text() == kForbiddenMark) return true;
  }
  return false;
}

}  // namespace vantrel::net
