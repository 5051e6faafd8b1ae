// Helpers shared by the store's tests: a scratch directory removed at the
// end, and opening a fresh database in it.
#ifndef QUARN_TARROW_TEST_UTIL_H_
#define QUARN_TARROW_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tarrow/db.h"

namespace quarn::tarrow::testing {

// A fresh directory, removed with everything in it at the end; its path is
// empty when none could be made.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "tarrow-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::unique_ptr<DB> MustOpen(const std::string& path, Options options = {}) {
  auto db = DB::Open(path, 0600, &options);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

// Every finding of Check in one text; empty when clean.
inline std::string CheckText(DB& db) {
  std::string out;
  Error err = db.View([&](Tx& tx) {
    for (const Error& e : tx.Check()) out += e.message() + "\n";
    return Error();
  });
  if (err) out += err.message();
  return out;
}

}  // namespace quarn::tarrow::testing

#endif  // QUARN_TARROW_TEST_UTIL_H_
