// The operator's commands beside administration: data keys and decryption
// from the command line, database backup and restore, the live server log,
// runtime profiling and the release notes. Each follows the shape of every
// handler (commands.h).
#ifndef QUARN_CMD_QUARN_OPS_COMMANDS_H_
#define QUARN_CMD_QUARN_OPS_COMMANDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quarn::cli {

void generateKey(const std::string& name, const std::vector<std::string>& args);  // keygen
void decryptKey(const std::string& name, const std::vector<std::string>& args);   // decrypt
void backup(const std::string& name, const std::vector<std::string>& args);
void restore(const std::string& name, const std::vector<std::string>& args);
void logs(const std::string& name, const std::vector<std::string>& args);
void pprof(const std::string& name, const std::vector<std::string>& args);
void changelog(const std::string& name, const std::vector<std::string>& args);

// The text form of a ciphertext made by key version `version`: "v3:BASE64".
std::string VersionedCiphertext(int64_t version, std::string_view ciphertext);

// The version and ciphertext bytes of such a text; errors name the text.
struct ParsedCiphertext {
  int64_t version = 0;
  std::string ciphertext;
};
Result<ParsedCiphertext> ParseVersionedCiphertext(std::string_view data);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_OPS_COMMANDS_H_
