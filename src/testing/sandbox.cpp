/*
 * Creates a test's temporary folder with mkdtemp, reads and writes files beneath it, and overrides
 * environment variables for a scope. Paths are built from root_, which is set once by the
 * constructor and whose tree the destructor deletes. ScopedEnv saves the old value before it sets
 * the new one and restores it at its end.
 */
#include "testing/sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace ql::testing {

namespace stdfs = std::filesystem;

Sandbox::Sandbox() {
  std::string tmpl = (stdfs::temp_directory_path() / "qltest.XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp needs a null-terminated buffer that it can write the final name into.
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Files made immutable or read-only by a test must not keep the folder alive.
  std::system(("chattr -R -i '" + root_ + "' >/dev/null 2>&1; chmod -R u+rwx '" + root_ +
               "' >/dev/null 2>&1")
                  .c_str());
  // Errors go to ec and are dropped, since throwing from a destructor would end the program.
  stdfs::remove_all(root_, ec);
}

std::string Sandbox::Path(const std::string& relative) const {
  return root_ + "/" + relative;
}

std::string Sandbox::Write(const std::string& relative, const std::string& bytes) const {
  std::string p = Path(relative);
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string Sandbox::MakeDir(const std::string& relative) const {
  std::string p = Path(relative);
  stdfs::create_directories(p);
  return p;
}

std::string Sandbox::Read(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  // A file that cannot be opened yields no characters, hence an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Sandbox::Exists(const std::string& relative) const {
  return stdfs::exists(Path(relative));
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    // Keeps a variable that was set but empty apart from one that was absent.
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace ql::testing
