// What tests that run real processes need around them: a scratch
// directory that goes away with the test, a free loopback port, and whole
// files read and written.
#ifndef QUARN_INTERNAL_TESTING_SCRATCH_H_
#define QUARN_INTERNAL_TESTING_SCRATCH_H_

#include <string>

namespace quarn::test_support {

// A loopback port that was free a moment ago.
int FreePort();

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's contents with `text`.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace quarn::test_support

#endif  // QUARN_INTERNAL_TESTING_SCRATCH_H_
