/*
 * Ties a randomly named folder under the system's temporary directory to the life of an object.
 * The constructor creates it, the destructor deletes the whole tree, and Write and Read resolve
 * their names against it through operator/.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/rand.h"

namespace testing_support {

Sandbox::Sandbox() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("halvarn-test-" + base::RandHex(6));
  std::filesystem::create_directories(dir);
  path_ = dir.string();
}

Sandbox::~Sandbox() {
  // With an error_code a failed removal is dropped instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path_), ec);
}

std::string Sandbox::operator/(const std::string& name) const { return base::JoinPath(path_, name); }

void Sandbox::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = *this / name;
  auto made = base::MakeDirs(base::DirName(path));
  // ASSERT_TRUE returns from this function only; the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(made) << made.error().Message();
  auto written = base::WriteFileAtomic(path, bytes);
  ASSERT_TRUE(written) << written.error().Message();
}

std::string Sandbox::Read(const std::string& name) const {
  auto bytes = base::ReadFile(*this / name);
  // EXPECT_TRUE does not return, so a failed read goes on to give an empty string.
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? *bytes : std::string();
}

}  // namespace testing_support
