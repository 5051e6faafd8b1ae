// NewClient: the API client of every command that talks to servers. It
// takes the servers, the API key and the trusted certificates from the
// command's options, the environment ("ZORVA_KMS_SERVER",
// "ZORVA_KMS_API_KEY") and the per-user folder ".quarn", whose own server
// certificates are trusted, so that the user's self-signed server needs no
// "-k". It ends the process on every failure, before anything is sent.
#ifndef QUARN_CMD_QUARN_CLIENT_H_
#define QUARN_CMD_QUARN_CLIENT_H_

#include <memory>
#include <string>
#include <vector>

#include "kms/client.h"

namespace quarn::cli {

struct clientFlags {
  std::vector<std::string> Endpoints;  // servers the command names itself
  bool Insecure = false;               // -k: do not check server certificates
  std::string APIKey;                  // -a: the API key text
};

std::unique_ptr<kms::Client> NewClient(const clientFlags& flags);

// The servers NewClient talks to when the command names none: 127.0.0.1:7373,
// or the comma-separated list of "ZORVA_KMS_SERVER" (each part trimmed and
// without one "http://" and then one "https://"). Ends the process when the
// variable is set but empty.
std::vector<std::string> DefaultEndpoints();

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_CLIENT_H_
