// A temporary folder per test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace testing_support {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Path() const { return path_; }
  // Path of a name inside the sandbox.
  std::string operator/(const std::string& name) const;
  // Writes a file (creating missing folders); fails the test on error.
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace testing_support
