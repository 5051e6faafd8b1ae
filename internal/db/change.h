// Change records: the only way the state database changes.
//
// A change is one change message of the cluster RPC schema that knows its
// type code and how to apply itself inside a write transaction. DB::Apply
// runs one change together with its new commit record in one transaction;
// replication and forwarding carry the change's encoding with its code
// beside it, and the receiver rebuilds it with ChangeTypeOf.
//
// Every change checks what it carries before it touches the store: a change
// may come from a peer, and bad input gets a 400-class error, never an
// assertion.
#ifndef QUARN_INTERNAL_DB_CHANGE_H_
#define QUARN_INTERNAL_DB_CHANGE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/protobuf/rpc.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace quarn::tarrow {
class Tx;
}  // namespace quarn::tarrow

namespace quarn::key {
class SecretKey;
}  // namespace quarn::key

namespace quarn::db {

// Change type codes.
enum ChangeType : uint32_t {
  kChangeAddNode = 1,
  kChangeRemoveNode = 2,
  kChangeCreateEnclave = 3,
  kChangeDeleteEnclave = 4,
  kChangeCreateSecretKey = 5,
  kChangeDeleteSecretKey = 6,
  kChangeCreateIdentity = 7,
  kChangeDeleteIdentity = 8,
  kChangeCreatePolicy = 9,
  kChangeDeletePolicy = 10,
  kChangeAssignPolicy = 11,
  kChangeAddHSM = 12,
  kChangeRemoveHSM = 13,
  kChangeCreateSecretKeyRing = 14,
};

class Change {
 public:
  virtual ~Change() = default;

  // Checks the change's fields (a 400-class error when they are unusable),
  // then performs the change inside the write transaction `tx`.
  Error Apply(tarrow::Tx& tx, const key::SecretKey& root_key) const;

  // Checks the change's fields without touching anything.
  virtual Error Validate() const = 0;

  // The message behind the change, for encoding and decoding.
  virtual google::protobuf::Message& ProtoReflect() = 0;
  virtual const google::protobuf::Message& ProtoReflect() const = 0;

  // The change type code.
  virtual uint32_t Type() const = 0;

 protected:
  // Performs a validated change.
  virtual Error apply(tarrow::Tx& tx, const key::SecretKey& root_key) const = 0;
};

// A change type: the message M with the type code kCode.
template <typename M, uint32_t kCode>
class ChangeOf : public Change {
 public:
  using Message = M;
  static constexpr uint32_t kType = kCode;

  ChangeOf() = default;
  explicit ChangeOf(M msg) : msg_(std::move(msg)) {}

  M& msg() { return msg_; }
  const M& msg() const { return msg_; }

  google::protobuf::Message& ProtoReflect() override { return msg_; }
  const google::protobuf::Message& ProtoReflect() const override { return msg_; }
  uint32_t Type() const override { return kCode; }

 protected:
  M msg_;
};

#define QUARN_DB_CHANGE_(Name, Code)                                             \
  class Name final : public ChangeOf<zorvasrv::kms::rpc::Name, Code> {           \
   public:                                                                       \
    using ChangeOf::ChangeOf;                                                    \
    Error Validate() const override;                                             \
                                                                                 \
   protected:                                                                    \
    Error apply(tarrow::Tx& tx, const key::SecretKey& root_key) const override; \
  }

// Node membership lives in the cluster's own file; these two only commit.
QUARN_DB_CHANGE_(AddNode, kChangeAddNode);
QUARN_DB_CHANGE_(RemoveNode, kChangeRemoveNode);
QUARN_DB_CHANGE_(CreateEnclave, kChangeCreateEnclave);
QUARN_DB_CHANGE_(DeleteEnclave, kChangeDeleteEnclave);
QUARN_DB_CHANGE_(CreateSecretKey, kChangeCreateSecretKey);
QUARN_DB_CHANGE_(DeleteSecretKey, kChangeDeleteSecretKey);
QUARN_DB_CHANGE_(CreateIdentity, kChangeCreateIdentity);
QUARN_DB_CHANGE_(DeleteIdentity, kChangeDeleteIdentity);
QUARN_DB_CHANGE_(CreatePolicy, kChangeCreatePolicy);
QUARN_DB_CHANGE_(DeletePolicy, kChangeDeletePolicy);
QUARN_DB_CHANGE_(AssignPolicy, kChangeAssignPolicy);
QUARN_DB_CHANGE_(AddHSM, kChangeAddHSM);
QUARN_DB_CHANGE_(RemoveHSM, kChangeRemoveHSM);
QUARN_DB_CHANGE_(CreateSecretKeyRing, kChangeCreateSecretKeyRing);

#undef QUARN_DB_CHANGE_

// A new, empty change of the type with `code`, or null for any other code.
std::unique_ptr<Change> changeTypeOf(uint32_t code);

// As changeTypeOf; a change whose Type differs from `code` is a fatal
// internal error. Callers fill the result by decoding the received bytes
// into ProtoReflect() and report unknown codes themselves.
std::unique_ptr<Change> ChangeTypeOf(uint32_t code);

// The change of type `code` decoded from `data` and validated: what a node
// does with a change it receives. An unknown code, undecodable bytes or
// unusable fields give a 400-class error.
Result<std::unique_ptr<Change>> DecodeChange(uint32_t code, std::string_view data);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_CHANGE_H_
