#include "cmd/quarn/identity_config.h"

#include "cmd/quarn/term.h"

namespace quarn::cli {

std::vector<IdentityOfHSM> ConfiguredHSMKeys(const std::string& /*config_path*/) {
  Exit("reading a server configuration file is not available in this build yet");
}

}  // namespace quarn::cli
