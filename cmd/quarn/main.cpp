// quarn: the key-management server and its command-line tool.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/sys/buildinfo.h"
#include "kms/protobuf/log_handler.h"

namespace {

int PrintVersion() {
  quarn::Error err;
  const quarn::sys::BinaryInfo& info = quarn::sys::ReadBinaryInfo(&err);
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.message().c_str());
    return 1;
  }
  std::string out = quarn::Format("Version    %-22s %s\n", info.Version, "commit=" + info.CommitID);
  std::string compiler = "compiler=" + info.Compiler + (info.FIPS140 ? ",crypto=FIPS_140-3" : "");
  out += quarn::Format("Runtime    %-22s %s\n", quarn::Format("%s %s/%s", info.Runtime, "linux", "amd64"), compiler);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::InitOpenSSL();
  // The protobuf library must never write to the terminal by itself.
  quarn::kms::protobuf::InstallLogHandler();
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    return PrintVersion();
  }
  std::fprintf(stderr, "Usage: quarn [options] <command>\n\n    -v, --version     Print version information.\n");
  return 2;
}
