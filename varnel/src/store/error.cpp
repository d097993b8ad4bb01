#include "varnel/src/store/error.hpp"

#include <lmdb.h>

#include <fmt/format.h>

namespace varnel::store {

std::string_view field_name(FlatBufField field) {
  switch (field) {
    case FlatBufField::Id: return "id";
    case FlatBufField::Pubkey: return "pubkey";
    case FlatBufField::Tags: return "tags";
    case FlatBufField::Content: return "content";
    case FlatBufField::Sig: return "sig";
  }
  return "id";
}

static std::string_view field_debug(FlatBufField field) {
  switch (field) {
    case FlatBufField::Id: return "Id";
    case FlatBufField::Pubkey: return "Pubkey";
    case FlatBufField::Tags: return "Tags";
    case FlatBufField::Content: return "Content";
    case FlatBufField::Sig: return "Sig";
  }
  return "Id";
}

std::string MigrationError::display() const {
  return fmt::format("Database version {} is newer than supported version {}.", current_version, new_version);
}

std::string MigrationError::debug() const {
  return fmt::format("NewerVersion {{ current_version: {}, new_version: {} }}", current_version, new_version);
}

std::string IoErrorSource::debug() const {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", code.value(), code.message());
}

std::string_view variant_name(StoreError::Variant v) {
  using V = StoreError::Variant;
  switch (v) {
    case V::Protocol: return "Protocol";
    case V::Io: return "Io";
    case V::Lmdb: return "Lmdb";
    case V::Thread: return "Thread";
    case V::FlatBuffer: return "FlatBuffer";
    case V::TryFromInt: return "TryFromInt";
    case V::OneshotRecv: return "OneshotRecv";
    case V::Migration: return "Migration";
    case V::FlatBufFieldNotFound: return "FlatBufFieldNotFound";
    case V::QueueSend: return "QueueSend";
    case V::WrongEventKind: return "WrongEventKind";
    case V::NotFound: return "NotFound";
    case V::BatchTransactionFailed: return "BatchTransactionFailed";
  }
  return "Other";
}

StoreError StoreError::protocol(std::string text) {
  StoreError e(Variant::Protocol);
  e.text_ = std::move(text);
  return e;
}
StoreError StoreError::io(std::error_code code) {
  StoreError e(Variant::Io);
  e.code_ = code.value();
  e.io_code_ = code;
  e.text_ = code.message();
  return e;
}
StoreError StoreError::lmdb(int rc) {
  StoreError e(Variant::Lmdb);
  e.code_ = rc;
  e.text_ = mdb_strerror(rc);
  return e;
}
StoreError StoreError::thread(std::string text) {
  StoreError e(Variant::Thread);
  e.text_ = std::move(text);
  return e;
}
StoreError StoreError::flat_buffer(std::string text) {
  StoreError e(Variant::FlatBuffer);
  e.text_ = std::move(text);
  return e;
}
StoreError StoreError::try_from_int(std::string text) {
  StoreError e(Variant::TryFromInt);
  e.text_ = std::move(text);
  return e;
}
StoreError StoreError::oneshot_recv() {
  StoreError e(Variant::OneshotRecv);
  e.text_ = "channel closed";
  return e;
}
StoreError StoreError::migration(MigrationError m) {
  StoreError e(Variant::Migration);
  e.migration_ = m;
  return e;
}
StoreError StoreError::field_not_found(FlatBufField field) {
  StoreError e(Variant::FlatBufFieldNotFound);
  e.field_ = field;
  return e;
}
StoreError StoreError::queue_send() { return StoreError(Variant::QueueSend); }
StoreError StoreError::wrong_event_kind() { return StoreError(Variant::WrongEventKind); }
StoreError StoreError::not_found() { return StoreError(Variant::NotFound); }
StoreError StoreError::batch_transaction_failed() { return StoreError(Variant::BatchTransactionFailed); }

std::string StoreError::display() const {
  switch (variant_) {
    case Variant::Protocol:
    case Variant::Io:
    case Variant::Lmdb:
    case Variant::Thread:
    case Variant::FlatBuffer:
    case Variant::TryFromInt:
    case Variant::OneshotRecv: return text_;
    case Variant::Migration: return "Migration error: " + migration_.display();
    case Variant::FlatBufFieldNotFound: return fmt::format("flatbuffer '{}' field not found", field_name(field_));
    case Variant::QueueSend: return "Failed to send to the ingester queue";
    case Variant::WrongEventKind: return "Wrong event kind";
    case Variant::NotFound: return "Not found";
    case Variant::BatchTransactionFailed: return "Batched transaction failed";
  }
  return text_;
}

std::string StoreError::debug() const {
  std::string name(variant_name(variant_));
  switch (variant_) {
    case Variant::Protocol:
    case Variant::Thread:
    case Variant::FlatBuffer:
    case Variant::TryFromInt:
    case Variant::OneshotRecv: return fmt::format("{}(\"{}\")", name, text_);
    case Variant::Io: return fmt::format("{}({})", name, IoErrorSource(io_code_).debug());
    case Variant::Lmdb: return fmt::format("{}(Error {{ code: {}, message: \"{}\" }})", name, code_, text_);
    case Variant::Migration: return fmt::format("{}({})", name, migration_.debug());
    case Variant::FlatBufFieldNotFound: return fmt::format("{}({})", name, field_debug(field_));
    default: return name;
  }
}

corvex::Error StoreError::into_error() const {
  switch (variant_) {
    case Variant::Protocol:
      return corvex::Error(corvex::ErrorKind::Protocol, std::make_shared<ProtocolErrorSource>(text_));
    case Variant::Io:
      return corvex::Error(corvex::ErrorKind::IO,
                           std::make_shared<IoErrorSource>(io_code_));
    case Variant::Migration:
      return corvex::Error(corvex::ErrorKind::Migration, std::make_shared<MigrationError>(migration_));
    default:
      return corvex::Error(corvex::ErrorKind::Storage, std::make_shared<StoreError>(*this));
  }
}

}  // namespace varnel::store
