// Helpers of the tests of the backup, log stream and profiling routes: a
// gzip reader, a tar reader, and curl with a client certificate of the
// node's administrator.
#ifndef QUARN_DEBUG_ROUTES_TESTING_H_
#define QUARN_DEBUG_ROUTES_TESTING_H_

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/testutil.h"
#include "server_testing.h"

namespace quarn::servertest {

// The bytes of a complete gzip stream; none when it is damaged or cut off
// before its trailer.
inline std::optional<std::string> Gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

struct TarMember {
  std::string name;
  char type = 0;
  std::string data;
  std::string header;  // the 512-byte header block
};

// The members of a tar archive, PAX extended headers included as members
// of type 'x'; none when a header is malformed or the archive has no end.
inline std::optional<std::vector<TarMember>> ReadTar(const std::string& in) {
  std::vector<TarMember> out;
  size_t pos = 0;
  while (pos + 512 <= in.size()) {
    std::string h = in.substr(pos, 512);
    if (h == std::string(512, '\0')) return out;
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (std::stoul(h.substr(148, 7), nullptr, 8) != sum) return std::nullopt;
    TarMember m;
    m.name = std::string(h.c_str(), strnlen(h.c_str(), 100));
    m.type = h[156];
    m.header = h;
    size_t size = std::stoul(h.substr(124, 11), nullptr, 8);
    pos += 512;
    if (pos + size > in.size()) return std::nullopt;
    m.data = in.substr(pos, size);
    pos += (size + 511) / 512 * 512;
    out.push_back(std::move(m));
  }
  return std::nullopt;
}

// Runs a shell command; its standard output and exit status.
inline std::pair<std::string, int> Run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return {out, -1};
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
  int rc = pclose(p);
  return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

// An EC administrator that curl can present: set `id` as the node's Admin
// before it starts, then call Curl.
struct CurlAdmin {
  TempDir dir;
  http::testing::TestCert tc = http::testing::MakeCert("EC", "admin");
  std::string cert_path = (dir.path() / "admin.pem").string();
  std::string key_path = (dir.path() / "admin.key").string();
  std::string ca_path = (dir.path() / "ca.pem").string();

  mtls::Identity id() const { return tc.id; }

  // Writes the files curl reads; `server_pem` is the node's certificate.
  void WriteFiles(const std::string& server_pem) {
    std::ofstream(ca_path) << server_pem;
    std::ofstream(cert_path) << tc.pem;
    BIO* bio = BIO_new_file(key_path.c_str(), "w");
    ASSERT_NE(bio, nullptr);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, tc.cert->key(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    BIO_free(bio);
  }
  // curl with the administrator's certificate; its output and status.
  std::pair<std::string, int> Curl(const std::string& args) const {
    return Run("curl -sS --cacert " + ca_path + " --cert " + cert_path + " --key " + key_path + " " + args +
               " 2>/dev/null");
  }
};

}  // namespace quarn::servertest

#endif  // QUARN_DEBUG_ROUTES_TESTING_H_
