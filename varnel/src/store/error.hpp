#pragma once
// StoreError: the error of every operation of the LMDB store. It is converted
// into the interface's corvex::Error at the facade; the conversion keeps the
// value as the error's source so callers can still see the variant.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "corvex/error.hpp"

namespace varnel::store {

enum class FlatBufField { Id, Pubkey, Tags, Content, Sig };
std::string_view field_name(FlatBufField field);  // "id", "pubkey", ...

// A store written by a newer schema than this code supports.
struct MigrationError final : corvex::ErrorSource {
  std::uint64_t current_version = 0;
  std::uint64_t new_version = 0;
  MigrationError(std::uint64_t current, std::uint64_t newer) : current_version(current), new_version(newer) {}
  std::string display() const override;
  std::string debug() const override;
};

class StoreError final : public corvex::ErrorSource {
 public:
  enum class Variant {
    Protocol,
    Io,
    Lmdb,
    Thread,
    FlatBuffer,
    TryFromInt,
    OneshotRecv,
    Migration,
    FlatBufFieldNotFound,
    QueueSend,
    WrongEventKind,
    NotFound,
    BatchTransactionFailed,
  };

  static StoreError protocol(std::string text);
  static StoreError io(std::error_code code);
  static StoreError lmdb(int rc);
  static StoreError thread(std::string text);
  static StoreError flat_buffer(std::string text);
  static StoreError try_from_int(std::string text);
  static StoreError oneshot_recv();
  static StoreError migration(MigrationError e);
  static StoreError field_not_found(FlatBufField field);
  static StoreError queue_send();
  static StoreError wrong_event_kind();
  static StoreError not_found();
  static StoreError batch_transaction_failed();

  Variant variant() const { return variant_; }
  // The LMDB return code of an Lmdb error, the errno of an Io error, else 0.
  int code() const { return code_; }
  FlatBufField field() const { return field_; }
  const MigrationError& migration_error() const { return migration_; }
  // The carried error's own text (Protocol, Io, Lmdb, Thread, FlatBuffer, TryFromInt).
  const std::string& carried_text() const { return text_; }
  std::error_code io_code() const { return io_code_; }

  std::string display() const override;
  std::string debug() const override;

  // The interface error for this value (kind by variant, source kept).
  corvex::Error into_error() const;

 private:
  explicit StoreError(Variant v) : variant_(v) {}
  Variant variant_;
  std::string text_;
  int code_ = 0;
  FlatBufField field_ = FlatBufField::Id;
  MigrationError migration_{0, 0};
  std::error_code io_code_;
};

std::string_view variant_name(StoreError::Variant v);

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(StoreError e) { return std::unexpected<StoreError>(std::move(e)); }

// The carried errors that become a source of their own at the interface.
struct ProtocolErrorSource final : corvex::ErrorSource {
  std::string text;
  explicit ProtocolErrorSource(std::string t) : text(std::move(t)) {}
  std::string display() const override { return text; }
  std::string debug() const override { return "Protocol(\"" + text + "\")"; }
};

struct IoErrorSource final : corvex::ErrorSource {
  std::error_code code;
  explicit IoErrorSource(std::error_code c) : code(c) {}
  std::string display() const override { return code.message(); }
  std::string debug() const override;
};

}  // namespace varnel::store
