// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace ql::testing {

class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  /// The sandbox folder, without a trailing separator.
  [[nodiscard]] const std::string& root() const { return root_; }

  /// root() + "/" + relative.
  [[nodiscard]] std::string Path(const std::string& relative) const;

  /// Writes a file (creating its folders); returns its full path.
  std::string Write(const std::string& relative, const std::string& bytes) const;

  /// Creates a folder and its parents; returns its full path.
  std::string MakeDir(const std::string& relative) const;

  /// The file's bytes; "" for a missing file.
  [[nodiscard]] std::string Read(const std::string& relative) const;

  [[nodiscard]] bool Exists(const std::string& relative) const;

 private:
  std::string root_;
};

/// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace ql::testing
