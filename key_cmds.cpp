/*
 * Carries out the commands on secret keys. A handler checks the name or prefix first, then either
 * fills one database change and passes it to env.Apply, or reads key rings and appends one
 * response frame to `reply`. New key material reaches a change through storedVersion, under a
 * guard that wipes the change's clear copy on every return. Commands that use a key resolve its
 * version through chooseVersion and mostly report the number back. Errors of the key package do
 * not reach the client as they are; a status error made here takes their place.
 */
#include "key_cmds.h"

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "internal/assert/assert.h"
#include "internal/base/format.h"
#include "internal/base/secret.h"
#include "internal/base/time.h"
#include "internal/crypto/random.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/sys/cpu.h"
#include "key/binary.h"
#include "key/hmac_key.h"
#include "key/key_version.h"
#include "key/secret_key.h"
#include "kms/cmds/command.h"
#include "kms/error.h"
#include "kms/protobuf/response.pb.h"
#include "kms/response.h"
#include "list_page.h"

namespace quarn {

namespace {

namespace cmds = kms::cmds;
namespace pb = ::zorva::kms;

// Both limits are inclusive: a data key of 1024 bytes and an import of 10000 versions are
// accepted. The default applies to a requested length of zero or less.
constexpr int64_t kMaxDataKeyLength = 1024;
constexpr int64_t kDefaultDataKeyLength = 32;
constexpr size_t kMaxImportVersions = 10000;

// Used by chooseVersion; the status command answers a missing version with kms::kErrKeyMissing
// instead.
const Error kErrKeyVersionMissing = Error::WithStatus(404, "key version does not exist");
const Error kErrGenerateKey = Error::WithStatus(500, "failed to generate key");

// A view without a copy, valid only as long as the storage behind `s`.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error badKeyName(std::string_view name) { return badName("key name", name); }

// Wipes the key versions a change record carries when it goes: the record
// holds them in the clear until the database encrypts them.
struct WipeVersionOnExit {
  // Not owned. The guard has to be declared after the change it points into, so that it is
  // destroyed first, while the message still exists.
  zorvasrv::kms::SecretKeyVersion* version;
  ~WipeVersionOnExit() { key::WipeMessage(version); }
};

struct WipeRingOnExit {
  // The map is walked at exit, not when the guard is made, so versions added later are wiped too,
  // including those of an import that stops halfway.
  google::protobuf::Map<uint32_t, zorvasrv::kms::SecretKeyVersion>* versions;
  ~WipeRingOnExit() {
    for (auto& [n, v] : *versions) key::WipeMessage(&v);
  }
};

// The version a KEY:ENCRYPT, KEY:DECRYPT, KEY:GENERATE or KEY:MAC uses: 0
// is the latest. A ring whose latest version is missing answers like a
// missing version, so an empty key is never used.
struct ChosenVersion {
  // The resolved number, never the 0 of a request, once chooseVersion has returned it.
  uint32_t number = 0;
  key::SecretKeyVersion version;
};

// With latest 3, a request for 0 gives version 3 and a request for 5 gives the 404 unless the ring
// holds a version 5. A ring whose latest() is 0 ends at the check for zero, before any lookup.
Result<ChosenVersion> chooseVersion(const key::SecretKeyRing& ring, uint32_t requested) {
  uint32_t number = requested == 0 ? ring.latest() : requested;
  if (number == 0) return kErrKeyVersionMissing;
  std::optional<key::SecretKeyVersion> v = ring.Get(number);
  if (!v) return kErrKeyVersionMissing;
  return ChosenVersion{number, std::move(*v)};
}

// The chosen version of the key ring `name`.
Result<ChosenVersion> chooseVersion(CommandEnv& env, const CommandCall& call,
                                    std::string_view name, uint32_t requested) {
  // The ring is needed only during this call, since ChosenVersion holds the version as its own
  // value. A failed ring lookup is returned to the caller unchanged.
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const key::SecretKeyRing> ring,
                         env.SecretKeyRing(call, name));
  return chooseVersion(*ring, requested);
}

// A version of one of this node's writes, in its stored form.
Error storedVersion(const key::SecretKey& secret, const key::HMACKey& mac,
                    const mtls::Identity& creator, Time created_at, bool imported,
                    zorvasrv::kms::SecretKeyVersion* out) {
  // The members are set by position, and here the time comes before the creator, the reverse of
  // the parameter order.
  key::SecretKeyVersion v{secret, mac, created_at, creator, imported};
  return v.MarshalPB(out);
}

}  // namespace

// Turns the type of a request into one this node will use. A value outside the enum matches no
// case and ends at the 400 below, as does ChaCha20 in FIPS mode.
Result<key::SecretKeyType> secretKeyTypeOf(kms::SecretKeyType type) {
  switch (type) {
    case kms::SecretKeyType::kUnset:
      // FIPS mode counts even where SupportsAES() is false: the fallback, ChaCha20, would be
      // refused when the key is made.
      if (sys::FIPS140() || sys::SupportsAES()) return key::SecretKeyType::kAES256;
      return key::SecretKeyType::kChaCha20;
    case kms::SecretKeyType::kAES256:
      return key::SecretKeyType::kAES256;
    case kms::SecretKeyType::kChaCha20:
      if (!sys::FIPS140()) return key::SecretKeyType::kChaCha20;
      break;
  }
  return Error::WithStatus(400,
                           Format("secret key type '%s' is not supported", key::String(type)));
}

namespace {

// Commits `secret` with a fresh MAC key as a new version of `name`: the one
// change of a create or an import.
Error applyNewVersion(CommandEnv& env, const CommandCall& call, const std::string& name,
                      const key::SecretKey& secret, bool must_not_exist, bool imported) {
  const std::string_view verb = imported ? "import" : "create";
  Result<key::HMACKey> mac = key::GenerateHMACKey(key::Hash::kSHA256);
  if (!mac.ok()) {
    log::Errorf("failed to generate key: %v%s", mac.error(), call.LogTrailer());
    return kErrGenerateKey;
  }
  db::CreateSecretKey change;
  auto& msg = change.msg();
  // Set before the message is filled, so that a conversion that fails partway is wiped as well as
  // a change that has been applied.
  WipeVersionOnExit wipe{msg.mutable_key()};
  if (Error err = storedVersion(secret, *mac, call.identity, Time::Now(), imported, msg.mutable_key())) {
    log::Errorf("failed to %s key: %v%s", verb, err, call.LogTrailer());
    return Error::WithStatus(500, Format("failed to %s key", verb));
  }
  msg.set_enclave(std::string(call.enclave));
  msg.set_name(name);
  // Nothing is looked up here to see whether the name is taken; the condition travels with the
  // change, and the result of Apply is the answer.
  msg.set_mustnotexist(must_not_exist);
  return env.Apply(change);
}

}  // namespace

// Name and type are settled before any random bytes are drawn, so a bad request costs no key
// generation. A failing random source is the server's fault and gives a 500.
Error createSecretKey(CommandEnv& env, const CommandCall& call, const kms::CreateKeyRequest& req) {
  if (!validName(req.name)) return badKeyName(req.name);
  QUARN_ASSIGN_OR_RETURN(key::SecretKeyType type, secretKeyTypeOf(req.type));

  Result<key::SecretKey> secret = key::GenerateSecretKey(type);
  if (!secret.ok()) {
    log::Errorf("failed to generate key: %v%s", secret.error(), call.LogTrailer());
    return kErrGenerateKey;
  }
  // Without add_version the name must be new; with it the key may become a further version of an
  // existing name.
  return applyNewVersion(env, call, req.name, *secret, !req.add_version, /*imported=*/false);
}

Error importSecretKey(CommandEnv& env, const CommandCall& call, const kms::ImportKeyRequest& req) {
  if (!validName(req.name)) return badKeyName(req.name);
  QUARN_ASSIGN_OR_RETURN(key::SecretKeyType type, secretKeyTypeOf(req.type));

  // Copies the client's bytes into the key. A length other than 32 fails here, and as the input is
  // the client's the answer is a 400, unlike the 500 for a failed generation.
  Result<key::SecretKey> secret = key::NewSecretKey(type, req.key.span());
  if (!secret.ok()) {
    log::Errorf("failed to import key: %v%s", secret.error(), call.LogTrailer());
    return Error::WithStatus(400, "invalid secret key");
  }
  // An import carries no MAC key and never adds a version to a key.
  return applyNewVersion(env, call, req.name, *secret, /*must_not_exist=*/true, /*imported=*/true);
}

// All or nothing: the versions are collected in one change, and a return before Apply, even at the
// last version, stores none of them.
Error importSecretKeyRing(CommandEnv& env, const CommandCall& call,
                          const kms::ImportKeyRingRequest& req) {
  if (!validName(req.name)) return badKeyName(req.name);
  if (req.versions.empty()) return Error::WithStatus(400, "secret key ring has no key versions");
  if (req.versions.size() > kMaxImportVersions) {
    return Error::WithStatus(400, "too many secret key versions");
  }

  db::CreateSecretKeyRing change;
  auto& msg = change.msg();
  WipeRingOnExit wipe{msg.mutable_versions()};
  // Read once, so that all versions of the ring carry the same creation time.
  const Time now = Time::Now();
  for (const kms::ImportKeyVersion& in : req.versions) {
    // Zero in a request means the latest version, so a version stored under that number could not
    // be asked for.
    if (in.version == 0) return Error::WithStatus(400, "key version must not be zero");
    // The map's operator[] further down would hand back the earlier entry and overwrite its key.
    // With versions 1, 2, 1 the third is refused.
    if (msg.versions().contains(in.version)) {
      return Error::WithStatus(400, Format("duplicate key version '%d'", in.version));
    }
    QUARN_ASSIGN_OR_RETURN(key::SecretKeyType type, secretKeyTypeOf(in.type));
    Result<key::SecretKey> secret = key::NewSecretKey(type, in.key.span());
    if (!secret.ok()) {
      log::Errorf("failed to import key version %d: %v%s", in.version, secret.error(),
                  call.LogTrailer());
      return Error::WithStatus(400, Format("invalid secret key for version '%d'", in.version));
    }
    std::optional<key::HMACKey> mac;
    // A MAC key is optional for each version. Without one a fresh key is generated, so MACs made
    // elsewhere for that version will not match those made here.
    if (!in.mac_key.empty()) {
      Result<key::HMACKey> given = key::NewHMACKey(key::Hash::kSHA256, in.mac_key.span());
      if (!given.ok()) {
        log::Errorf("failed to import MAC key of version %d: %v%s", in.version, given.error(),
                    call.LogTrailer());
        return Error::WithStatus(400, Format("invalid MAC key for version '%d'", in.version));
      }
      mac = std::move(*given);
    } else {
      Result<key::HMACKey> fresh = key::GenerateHMACKey(key::Hash::kSHA256);
      if (!fresh.ok()) {
        log::Errorf("failed to generate key: %v%s", fresh.error(), call.LogTrailer());
        return kErrGenerateKey;
      }
      mac = std::move(*fresh);
    }
    // Inserts the entry and fills it in place, so the clear key lies in the map the guard wipes
    // and not in a second message.
    zorvasrv::kms::SecretKeyVersion& stored = (*msg.mutable_versions())[in.version];
    if (Error err = storedVersion(*secret, *mac, call.identity, now, true, &stored)) {
      log::Errorf("failed to import key ring: %v%s", err, call.LogTrailer());
      return Error::WithStatus(500, "failed to import key ring");
    }
  }
  msg.set_enclave(std::string(call.enclave));
  msg.set_name(req.name);
  return env.Apply(change);
}

Error deleteSecretKey(CommandEnv& env, const CommandCall& call, const kms::DeleteKeyRequest& req) {
  if (!validName(req.name)) return badKeyName(req.name);
  db::DeleteSecretKey change;
  auto& msg = change.msg();
  msg.set_enclave(std::string(call.enclave));
  msg.set_name(req.name);
  // A negative number becomes 0; a bare cast would turn -1 into 4294967295.
  msg.set_version(req.version < 0 ? 0 : static_cast<uint32_t>(req.version));
  msg.set_allversions(req.all_versions);
  return env.Apply(change);
}

// Reports on one version without using it: only the number, type, time and creator are copied out,
// no key bytes.
Error secretKeyStatus(CommandEnv& env, const CommandCall& call, const kms::KeyStatusRequest& req,
                      std::vector<uint8_t>* reply) {
  if (!validName(req.name)) return badKeyName(req.name);
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const key::SecretKeyRing> ring,
                         env.SecretKeyRing(call, req.name));

  // Zero and negative requests both mean the latest version.
  const uint32_t number = req.version > 0 ? static_cast<uint32_t>(req.version) : ring->latest();
  // A ring with no latest version counts as a server error here, while chooseVersion answers the
  // same state with a 404.
  if (number == 0) {
    log::Errorf("key ring has '%d' versions and does not contain version '%d'%s", ring->size(),
                ring->latest(), call.LogTrailer());
    return Error::WithStatus(500, "key has no versions");
  }
  std::optional<key::SecretKeyVersion> v = ring->Get(number);
  if (!v) return kms::kErrKeyMissing;

  kms::KeyStatusResponse out;
  out.name = req.name;
  out.version = number;
  out.type = v->key.Type();
  out.created_at = v->created_at;
  out.created_by = v->created_by;
  pb::KeyStatusResponse msg;
  QUARN_RETURN_IF_ERROR(out.MarshalPB(&msg));
  return AppendFrame(reply, cmds::kKeyStatus, msg);
}

Error encrypt(CommandEnv& env, const CommandCall& call, const kms::EncryptRequest& req,
              std::vector<uint8_t>* reply) {
  if (!validName(req.name)) return badKeyName(req.name);
  QUARN_ASSIGN_OR_RETURN(ChosenVersion chosen,
                         chooseVersion(env, call, req.name, static_cast<uint32_t>(req.version < 0 ? 0 : req.version)));

  Result<std::vector<uint8_t>> ciphertext =
      chosen.version.key.Encrypt(req.plaintext.span(), bytesOf(req.associated_data));
  if (!ciphertext.ok()) {
    log::Errorf("failed to encrypt plaintext %v%s", ciphertext.error(), call.LogTrailer());
    return Error::WithStatus(500, "failed to encrypt plaintext");
  }
  pb::EncryptResponse msg;
  // The number actually used: a request for 0 with latest 4 is answered with 4. The ciphertext
  // does not name its version, so the client has to keep this number for decrypting.
  msg.set_version(chosen.number);
  msg.set_ciphertext(ciphertext->data(), ciphertext->size());
  return AppendFrame(reply, cmds::kKeyEncrypt, msg);
}

Error decrypt(CommandEnv& env, const CommandCall& call, const kms::DecryptRequest& req,
              std::vector<uint8_t>* reply) {
  if (!validName(req.name)) return badKeyName(req.name);
  // Only the chosen version is tried. A ciphertext of version 2 sent with version 0 fails once the
  // latest is 3, so the client has to pass the number it got when encrypting.
  QUARN_ASSIGN_OR_RETURN(ChosenVersion chosen,
                         chooseVersion(env, call, req.name, static_cast<uint32_t>(req.version)));

  Result<SecretBuffer> plaintext =
      chosen.version.key.Decrypt(bytesOf(req.ciphertext), bytesOf(req.associated_data));
  // One answer for every cause, be it changed bytes, other associated data or the wrong version,
  // so the reply does not tell them apart.
  if (!plaintext.ok()) return Error::WithStatus(400, "ciphertext is not authentic");

  pb::DecryptResponse msg;
  msg.set_plaintext(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  // The message holds a second clear copy that SecretBuffer does not cover. The result is kept in
  // `err` so that the copy is wiped before returning, also when the frame could not be written.
  Error err = AppendFrame(reply, cmds::kKeyDecrypt, msg);
  WipeString(msg.mutable_plaintext());
  return err;
}

Error generateDataKey(CommandEnv& env, const CommandCall& call,
                      const kms::GenerateKeyRequest& req, std::vector<uint8_t>* reply) {
  if (!validName(req.name)) return badKeyName(req.name);
  if (req.length > kMaxDataKeyLength) {
    return Error::WithStatus(400, "request key length too large");
  }
  QUARN_ASSIGN_OR_RETURN(ChosenVersion chosen,
                         chooseVersion(env, call, req.name, static_cast<uint32_t>(req.version < 0 ? 0 : req.version)));

  // 0 and -5 both give 32 bytes, 64 gives 64; larger values than the limit were refused above.
  const int64_t length = req.length <= 0 ? kDefaultDataKeyLength : req.length;
  SecretBuffer data_key(static_cast<size_t>(length));
  // A random source that fails leaves nothing safe to hand out.
  assert::Always(!crypto::RandomBytes(data_key.span()));

  // Sealed in the same way as a client payload, so the decrypt command returns the data key given
  // the same version and associated data. A 32-byte key gives 76 bytes of ciphertext.
  Result<std::vector<uint8_t>> ciphertext =
      chosen.version.key.Encrypt(data_key.span(), bytesOf(req.associated_data));
  if (!ciphertext.ok()) {
    log::Errorf("failed to encrypt data encryption key: %v%s", ciphertext.error(),
                call.LogTrailer());
    return Error::WithStatus(500, "failed to encrypt data encryption key");
  }
  pb::GenerateKeyResponse msg;
  msg.set_version(chosen.number);
  // The data key is not stored by this handler: the reply carries it in the clear for use now and
  // sealed for keeping. The clear copy in the message is wiped below, once the frame is written.
  msg.set_plaintext(reinterpret_cast<const char*>(data_key.data()), data_key.size());
  msg.set_ciphertext(ciphertext->data(), ciphertext->size());
  Error err = AppendFrame(reply, cmds::kKeyGenerate, msg);
  WipeString(msg.mutable_plaintext());
  return err;
}

Error generateMAC(CommandEnv& env, const CommandCall& call, const kms::MACRequest& req,
                  std::vector<uint8_t>* reply) {
  if (!validName(req.name)) return badKeyName(req.name);
  QUARN_ASSIGN_OR_RETURN(ChosenVersion chosen,
                         chooseVersion(env, call, req.name, static_cast<uint32_t>(req.version < 0 ? 0 : req.version)));

  // Uses the version's separate MAC key, not its encryption key. The sum has a fixed size and no
  // error path, so only the frame can still fail.
  std::array<uint8_t, key::kSumSize> sum = chosen.version.hmac_key.Sum(bytesOf(req.message));
  pb::MACResponse msg;
  msg.set_version(chosen.number);
  msg.set_mac(sum.data(), sum.size());
  return AppendFrame(reply, cmds::kKeyMAC, msg);
}

Error listSecretKeys(CommandEnv& env, const CommandCall& call, const kms::ListRequest& req,
                     std::vector<uint8_t>* reply) {
  if (!validPrefix(req.prefix)) return badListPrefix(req.prefix);
  // Returning false leaves an entry out of the page; it does not end the listing.
  auto convert = [&](const db::Entry<zorvasrv::kms::SecretKeyRing>& entry,
                     pb::KeyStatusResponse* item) -> bool {
    if (!listedFor(call, cmds::kKeyList, entry.Key)) return false;
    const zorvasrv::kms::SecretKeyRing& ring = entry.Value;
    auto latest = ring.versions().find(ring.latest());
    // A ring that lacks its own latest version is logged and skipped, so that one damaged entry
    // does not make the whole list fail.
    if (latest == ring.versions().end()) {
      log::Errorf("corrupted secret key %s in enclave %s: latest version %d does not exist%s",
                  entry.Key, call.enclave, ring.latest(), call.LogTrailer());
      return false;
    }
    const zorvasrv::kms::SecretKeyVersion& v = latest->second;
    item->set_name(entry.Key);
    item->set_version(ring.latest());
    // The stored number is cast without a check, since String names unknown values too, for
    // example "!INVALID:7".
    item->set_type(key::String(static_cast<key::SecretKeyType>(v.key().type())));
    // A version without a creation time leaves the field unset instead of reporting a zero time.
    if (v.has_createdat()) *item->mutable_createdat() = v.createdat();
    item->set_createdby(v.createdby());
    return true;
  };

  pb::ListKeysResponse msg;
  std::string continue_at;
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma between the template arguments.
  QUARN_RETURN_IF_ERROR((listPage<zorvasrv::kms::SecretKeyRing, pb::KeyStatusResponse>(
      call.ctx, env.DB().ListSecretKeys(call.enclave, listStart(req)), req, kListPageBudget, convert,
      msg.mutable_keys(), &continue_at)));
  msg.set_continueat(continue_at);
  return AppendFrame(reply, cmds::kKeyList, msg);
}

}  // namespace quarn
