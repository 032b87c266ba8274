/*
 * Builds constant tables that describe the configuration tree, one Schema specialization per
 * record type. Field and Embedded derive a row's kind, locator and nested table from a member
 * pointer or base class, so a row spells out only its names. A walk starts at
 * Schema<Config>::kRecord with the address of a Config, calls `locate` to get each field's
 * address, and for a record field goes on with that address and the row's `record` table.
 * Addresses travel as void*, so table and object must be paired correctly at every step.
 */
#pragma once

// The configuration record tree as data: for every field its file key (what
// the YAML pass matches exactly), its overlay name (what the overlay matches,
// first exactly, then ignoring case), its kind and where it lives. Both
// passes walk these tables instead of hand-written copies of the tree.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/config.h"

namespace vantrel::config {

// The kind stands for one exact C++ type, as KindOf maps them. Code that casts the result of
// `locate` relies on this, so a new kind needs a branch in KindOf as well as handling wherever
// kinds are switched on.
enum class FieldKind : uint8_t { kText, kInteger, kDuration, kBoolean, kList, kRecord };

// Declared ahead because the two structs refer to each other: a field points at its record's
// table, and a table spans its fields.
struct RecordSpec;

struct FieldSpec {
  // Empty for an embedded record, whose fields appear in the enclosing mapping
  // of the file; the overlay still sees it as a field named `overlay_name`.
  std::string_view file_key;
  std::string_view overlay_name;
  // Tells which type the pointer returned by `locate` really has.
  FieldKind kind;
  // The field inside a record of the owning type.
  void* (*locate)(void* record);
  // Null for the other kinds, so test `kind` before following it.
  const RecordSpec* record;  // kRecord only
};

// `fields` is a view of a static kFields array; nothing is copied or owned here.
struct RecordSpec {
  std::string_view type_name;  // as error texts name the type
  std::span<const FieldSpec> fields;
};

// Left undefined on purpose of the lookup: a record type without its own specialization stops the
// build instead of going missing at run time.
template <class Record>
struct Schema;

namespace schema_detail {

template <class>
struct Member;
// Splits a member pointer's type into class and member type. For an inherited member the class is
// the base, even when written &Derived::member, so inherited fields belong in the base's table and
// are reached through Embedded.
template <class Owner, class T>
struct Member<T Owner::*> {
  using OwnerType = Owner;
  using Type = T;
};

// Matches types exactly, and whatever is left over counts as a record. An int32_t or
// std::chrono::seconds member would therefore be taken for a record and fail to compile for want
// of a Schema.
template <class T>
consteval FieldKind KindOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return FieldKind::kText;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return FieldKind::kInteger;
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return FieldKind::kDuration;
  } else if constexpr (std::is_same_v<T, bool>) {
    return FieldKind::kBoolean;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return FieldKind::kList;
  } else {
    return FieldKind::kRecord;
  }
}

// The `if constexpr` keeps Schema<T> from being named for plain types such as std::string, which
// have none.
template <class T>
consteval const RecordSpec* RecordOf() {
  if constexpr (KindOf<T>() == FieldKind::kRecord) {
    return &Schema<T>::kRecord;
  } else {
    return nullptr;
  }
}

// Each member gets its own instantiation, so an ordinary function pointer can stand for it.
// `record` must be the address of an Owner object, since a cast from void* adjusts nothing.
template <auto kMember>
void* LocateMember(void* record) {
  using Owner = typename Member<decltype(kMember)>::OwnerType;
  return &(static_cast<Owner*>(record)->*kMember);
}

// The cast back to Record must come first; only the conversion from Record* to Base* adds the
// base's offset. With a base 16 bytes in, a record at 0x1000 gives 0x1010, while casting the void*
// straight to Base* would stay at 0x1000.
template <class Record, class Base>
void* LocateBase(void* record) {
  return static_cast<Base*>(static_cast<Record*>(record));
}

}  // namespace schema_detail

// For an int64_t member this yields kInteger with a null record; for a nested struct, kRecord with
// that struct's table. Being consteval, it runs only during compilation.
template <auto kMember>
consteval FieldSpec Field(std::string_view file_key, std::string_view overlay_name) {
  using T = typename schema_detail::Member<decltype(kMember)>::Type;
  return {file_key, overlay_name, schema_detail::KindOf<T>(), &schema_detail::LocateMember<kMember>,
          schema_detail::RecordOf<T>()};
}

// The empty file key is what marks the row as embedded, so an ordinary field must not have one.
template <class Record, class Base>
consteval FieldSpec Embedded(std::string_view overlay_name) {
  static_assert(std::is_base_of_v<Base, Record>);
  return {"", overlay_name, FieldKind::kRecord, &schema_detail::LocateBase<Record, Base>,
          &Schema<Base>::kRecord};
}

// Records in dependency order: a record's table comes after those it uses.

template <>
struct Schema<mtls::CertificateConfig> {
  using R = mtls::CertificateConfig;
  // The two names of a field can differ by more than case: `ca` in the file is `CACert` to the
  // overlay, and a key `ca` does not match that even with case ignored.
  static constexpr FieldSpec kFields[] = {
      Field<&R::cert>("cert", "Cert"),
      Field<&R::key>("key", "Key"),
      Field<&R::ca_cert>("ca", "CACert"),
      Field<&R::enabled>("enabled", "Enabled"),
  };
  static constexpr RecordSpec kRecord{"mtls.CertificateConfig", kFields};
};

template <>
struct Schema<mtls::ServerConfig> {
  using R = mtls::ServerConfig;
  // In the file the certificate keys and `port` share one mapping, as in `tls: {cert: c, port:
  // 8443}`; the overlay looks for the certificate fields one level down, under CertificateConfig.
  static constexpr FieldSpec kFields[] = {
      Embedded<R, mtls::CertificateConfig>("CertificateConfig"),
      Field<&R::port>("port", "Port"),
  };
  static constexpr RecordSpec kRecord{"mtls.ServerConfig", kFields};
};

template <>
struct Schema<mtls::ClientCertificate> {
  using R = mtls::ClientCertificate;
  static constexpr FieldSpec kFields[] = {
      Embedded<R, mtls::CertificateConfig>("CertificateConfig"),
      Field<&R::insecure_skip_verify>("insecure_skip_verify", "InsecureSkipVerify"),
  };
  static constexpr RecordSpec kRecord{"mtls.ClientCertificate", kFields};
};

template <>
struct Schema<http_server::ServerHTTPConfig> {
  using R = http_server::ServerHTTPConfig;
  static constexpr FieldSpec kFields[] = {
      Field<&R::port>("port", "Port"),
      Field<&R::pprof_port>("pprof_port", "PprofPort"),
      Field<&R::mtls>("tls", "MTLS"),
      Field<&R::read_header_timeout>("read_header_timeout", "ReadHeaderTimeout"),
      Field<&R::idle_timeout>("idle_timeout", "IdleTimeout"),
      Field<&R::body_timeout>("body_timeout", "BodyTimeout"),
      Field<&R::handshake_timeout>("handshake_timeout", "HandshakeTimeout"),
      Field<&R::max_connections>("max_connections", "MaxConnections"),
      Field<&R::deny_networks>("deny_networks", "DenyNetworks"),
      Field<&R::auth_file>("auth_file", "AuthFile"),
  };
  static constexpr RecordSpec kRecord{"http_server.ServerHTTPConfig", kFields};
};

template <>
struct Schema<grpc_server::ServerGRPCConfig> {
  using R = grpc_server::ServerGRPCConfig;
  static constexpr FieldSpec kFields[] = {
      Field<&R::port>("port", "Port"),
      Field<&R::start_timeout>("start_timeout", "StartTimeout"),
      Field<&R::mtls>("tls", "MTLS"),
      Field<&R::handshake_timeout>("handshake_timeout", "HandshakeTimeout"),
      Field<&R::max_connections>("max_connections", "MaxConnections"),
      Field<&R::max_concurrent_streams>("max_concurrent_streams", "MaxConcurrentStreams"),
  };
  static constexpr RecordSpec kRecord{"grpc_server.ServerGRPCConfig", kFields};
};

template <>
struct Schema<Http> {
  // The only row is embedded, so the file's `server.http.port` reaches the base directly, while
  // the overlay's path to it has ServerHTTPConfig between `http` and `port`.
  static constexpr FieldSpec kFields[] = {
      Embedded<Http, http_server::ServerHTTPConfig>("ServerHTTPConfig"),
  };
  static constexpr RecordSpec kRecord{"config.Http", kFields};
};

template <>
struct Schema<Grpc> {
  static constexpr FieldSpec kFields[] = {
      Embedded<Grpc, grpc_server::ServerGRPCConfig>("ServerGRPCConfig"),
  };
  static constexpr RecordSpec kRecord{"config.Grpc", kFields};
};

template <>
struct Schema<Server> {
  static constexpr FieldSpec kFields[] = {
      Field<&Server::http>("http", "Http"),
      Field<&Server::grpc>("grpc", "GRPC"),
      Field<&Server::drain_timeout>("drain_timeout", "DrainTimeout"),
      Field<&Server::workers>("workers", "Workers"),
  };
  static constexpr RecordSpec kRecord{"config.Server", kFields};
};

template <>
struct Schema<grpc_client::GRPC> {
  using R = grpc_client::GRPC;
  // DEFAULT_TIMEOUT equals the file key once case is ignored, unlike names such as StartTimeout,
  // which lack the key's underscore.
  static constexpr FieldSpec kFields[] = {
      Field<&R::default_timeout>("default_timeout", "DEFAULT_TIMEOUT"),
      Field<&R::default_call_retry_count>("default_call_retry_count", "DEFAULT_CALL_RETRY_COUNT"),
      Field<&R::time_between_retry>("time_between_retry", "TIME_BETWEEN_RETRY"),
      Field<&R::addresses>("addresses", "Addresses"),
  };
  static constexpr RecordSpec kRecord{"grpc_client.GRPC", kFields};
};

template <>
struct Schema<grpc_client::GRPCConfig> {
  using R = grpc_client::GRPCConfig;
  static constexpr FieldSpec kFields[] = {
      Field<&R::tls>("tls", "Tls"),
      Embedded<R, grpc_client::GRPC>("GRPC"),
  };
  static constexpr RecordSpec kRecord{"grpc_client.GRPCConfig", kFields};
};

template <>
struct Schema<GRPCClients> {
  static constexpr FieldSpec kFields[] = {
      Field<&GRPCClients::grpc_gateway>("grpc_gateway", "GRPCGateway"),
  };
  static constexpr RecordSpec kRecord{"config.GRPCClients", kFields};
};

template <>
struct Schema<Client> {
  static constexpr FieldSpec kFields[] = {
      Field<&Client::grpc>("grpc", "Grpc"),
  };
  static constexpr RecordSpec kRecord{"config.Client", kFields};
};

template <>
struct Schema<logger::WriteToFile> {
  using R = logger::WriteToFile;
  static constexpr FieldSpec kFields[] = {
      Field<&R::is_enabled>("isenabled", "isEnabled"),
      Field<&R::path>("path", "path"),
  };
  static constexpr RecordSpec kRecord{"logger.WriteToFile", kFields};
};

template <>
struct Schema<logger::WriteToUDP> {
  using R = logger::WriteToUDP;
  static constexpr FieldSpec kFields[] = {
      Field<&R::is_enabled>("isenabled", "isEnabled"),
      Field<&R::hosts>("hosts", "hosts"),
  };
  static constexpr RecordSpec kRecord{"logger.WriteToUDP", kFields};
};

template <>
struct Schema<logger::Logging> {
  using R = logger::Logging;
  // These file keys are the overlay names in lower case. The YAML pass compares exactly, so
  // `disableCaller` in a file means nothing to it, yet still matches in the overlay.
  static constexpr FieldSpec kFields[] = {
      Field<&R::level>("level", "level"),
      Field<&R::encoding>("encoding", "encoding"),
      Field<&R::development>("development", "development"),
      Field<&R::disable_caller>("disablecaller", "disableCaller"),
      Field<&R::disable_stacktrace>("disablestacktrace", "disableStacktrace"),
      Field<&R::request_id_field_name>("requestidfieldname", "requestIDFieldName"),
      Field<&R::write_to_file>("writetofile", "writeToFile"),
      Field<&R::write_to_udp>("writetoudp", "writeToUDP"),
      Field<&R::application_name>("applicationname", "applicationName"),
      Field<&R::access_log>("accesslog", "accessLog"),
  };
  static constexpr RecordSpec kRecord{"logger.Logging", kFields};
};

template <>
struct Schema<Config> {
  // The root table. It stays last because its rows need the Server, Client and Logging
  // specializations to be declared already.
  static constexpr FieldSpec kFields[] = {
      Field<&Config::env>("env", "ENV"),
      Field<&Config::server>("server", "Server"),
      Field<&Config::client>("client", "Client"),
      Field<&Config::logger>("logger", "LOGGER"),
  };
  static constexpr RecordSpec kRecord{"config.Config", kFields};
};

}  // namespace vantrel::config
