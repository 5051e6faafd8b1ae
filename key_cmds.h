// The KEY commands of an enclave: creating, importing, rotating, deleting,
// describing and listing keys, and the cryptographic reads of applications
// (data keys, encryption, decryption, MACs).
//
// Each handler of kms_handler.h has an overload here that runs on a
// CommandEnv; the server's handlers call these with the server's own
// environment. Reads run under the read lock that the dispatcher holds for
// the batch; writes build one change record and hand it to Apply.
//
// Key material that passes through (imported keys, plaintexts, data keys)
// stays in wiped buffers and is wiped from the reply messages once their
// frame is written; no log line carries it.
#ifndef QUARN_KEY_CMDS_H_
#define QUARN_KEY_CMDS_H_

#include <cstdint>
#include <vector>

#include "command_env.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "key/key_type.h"
#include "kms/key_type.h"
#include "kms/request.h"
#include "kms_handler.h"

namespace quarn {

// The cipher of a new or imported key: an unset type is AES256 in FIPS
// mode or on a processor with AES and PCLMULQDQ, else ChaCha20; ChaCha20 is
// refused in FIPS mode; anything else is refused with 400.
Result<key::SecretKeyType> secretKeyTypeOf(kms::SecretKeyType type);

Error createSecretKey(CommandEnv& env, const CommandCall& call, const kms::CreateKeyRequest& req);
Error importSecretKey(CommandEnv& env, const CommandCall& call, const kms::ImportKeyRequest& req);
Error importSecretKeyRing(CommandEnv& env, const CommandCall& call,
                          const kms::ImportKeyRingRequest& req);
Error deleteSecretKey(CommandEnv& env, const CommandCall& call, const kms::DeleteKeyRequest& req);

Error secretKeyStatus(CommandEnv& env, const CommandCall& call, const kms::KeyStatusRequest& req,
                      std::vector<uint8_t>* reply);
Error encrypt(CommandEnv& env, const CommandCall& call, const kms::EncryptRequest& req,
              std::vector<uint8_t>* reply);
Error decrypt(CommandEnv& env, const CommandCall& call, const kms::DecryptRequest& req,
              std::vector<uint8_t>* reply);
Error generateDataKey(CommandEnv& env, const CommandCall& call,
                      const kms::GenerateKeyRequest& req, std::vector<uint8_t>* reply);
Error generateMAC(CommandEnv& env, const CommandCall& call, const kms::MACRequest& req,
                  std::vector<uint8_t>* reply);
Error listSecretKeys(CommandEnv& env, const CommandCall& call, const kms::ListRequest& req,
                     std::vector<uint8_t>* reply);

}  // namespace quarn

#endif  // QUARN_KEY_CMDS_H_
