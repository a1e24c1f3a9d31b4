/*
 * Makes and reads the files that hold an Ed25519 seed, and signs a folder by writing a manifest of
 * its files' sizes and digests into it. SignFolder lists the folder, settles which names go in,
 * checks them, hashes each file with HashFolderFile and has ManifestText produce the signed text.
 * Both kinds of new file are written by WriteDurably, followed by a flush of the folder; a key
 * file is created in place and never replaces one, while a manifest is written under a temporary
 * name and renamed over the old one. Nothing is kept between calls.
 */
#include "reference_server/manifest_signing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "formats/text.h"
#include "formats/update_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::reference_server {
namespace {

// A key file is one short line; anything much longer is something else.
constexpr std::size_t kKeyFileMaxSize = 1024;
// 1 MiB for each read, so that large files are hashed without being held in memory whole.
constexpr std::size_t kReadChunk = 1 << 20;

// Takes the error number as a value, so that a caller can save errno before a cleanup call such as
// unlink overwrites it.
std::runtime_error Failure(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

// A name from the folder for a message: printable bytes as they are, others as \xNN.
std::string Shown(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      // Room for the backslash, the x, two hex digits and the closing zero byte; a line feed
      // becomes \x0A.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out + "\"";
}

std::string FolderOf(const std::string& path) {
  // "keys/a.key" gives "keys", "a.key" gives "." and "/a.key" gives "/", where cutting at the
  // slash would leave an empty name.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Owns one open descriptor and closes it on every way out, exceptions included. It may hold -1
// from a failed open, so callers test get() first.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // After Close the member is -1, so the number is not closed twice; by then it could belong to
    // another file.
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes it now, for the error a close can report; false with errno set when it failed.
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// write may take only part of the bytes, so the loop goes on with the rest until none is left.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal interrupted the call before anything was written; that is no error, and the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too, since repeating it could go on forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// So that a new name in the folder survives a crash too. Where the file system cannot
// flush a folder the file itself is still flushed, which is what matters most.
void FlushFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the bytes to a file that fd holds open and closes it, flushed to the disk; false
// with errno set when any step failed.
bool WriteDurably(FileDescriptor& file, std::string_view bytes, mode_t mode) {
  // The umask has already taken its bits from the mode the file was created with; the mode
  // meant is set outright.
  return ::fchmod(file.get(), mode) == 0 && WriteAll(file.get(), bytes) &&
         ::fsync(file.get()) == 0 && file.Close();
}

// Lets a unique_ptr own the directory stream, so that it is closed when SignFolder throws halfway
// through the listing.
struct FolderCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Called only for entries that are not regular files. It can tell a link only if the mode was read
// without following links, as SignFolder does.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// The files to sign among the regular files of the folder (sorted): those named, or the
// update's own when none are named.
std::vector<std::string> FilesToSign(const std::string& folder,
                                     const std::vector<std::string>& regular,
                                     const std::vector<std::string>& only) {
  if (only.empty()) {
    // Without names, a foreign file stops the signing, so nothing that was left in the folder by
    // chance gets signed. Files of the update that are absent do not stop it; SignFolder reports
    // those as missing.
    std::set<std::string> update(kDownloadList.begin(), kDownloadList.end());
    std::string others;
    for (const std::string& name : regular) {
      // Compared in capitals, so the spelling on disk does not matter here.
      if (update.count(UCase(name)) != 0) continue;
      others += (others.empty() ? "" : ", ") + Shown(name);
    }
    if (!others.empty()) {
      throw std::runtime_error("the folder " + folder + " holds files that are not the update's (" +
                               others + "); name the files to sign after the options");
    }
    return regular;
  }
  std::vector<std::string> named;
  for (const std::string& name : only) {
    // Needs the list sorted, which SignFolder sees to. Unlike the test above this one is exact: a
    // name typed in another letter case is not found.
    if (!std::binary_search(regular.begin(), regular.end(), name)) {
      throw std::runtime_error("the folder " + folder + " holds no regular file " + Shown(name));
    }
    named.push_back(name);
  }
  std::sort(named.begin(), named.end());
  // unique drops only neighbours, hence the sort before it. A name given twice would otherwise be
  // taken by SignFolder for two files that differ in letter case.
  named.erase(std::unique(named.begin(), named.end()), named.end());
  return named;
}

}  // namespace

ManifestFile HashFolderFile(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so a digest belongs to a file
  // of this folder and not to one elsewhere.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) throw Failure("cannot read " + path, errno);
  // Taken from the open descriptor, so it describes the very file that is read, even if the name
  // is given to another one meanwhile.
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) throw Failure("cannot read " + path, errno);
  Sha256 digest;
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(file.get(), buffer.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("cannot read " + path, errno);
    if (n == 0) break;
    digest.Update(buffer.get(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) throw Failure("cannot read " + path, errno);
  // The digest counts only if the file held still. One that grew from 100 to 150 bytes fails on
  // its size, and one rewritten at the same size on its modification time.
  if (!S_ISREG(before.st_mode) || total != static_cast<std::uint64_t>(before.st_size) ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    throw std::runtime_error(path + " changed while it was read; sign the folder again once " +
                             "its files are complete");
  }
  return ManifestFile{name, total, digest.HexDigest()};
}

// The form ReadKeyFile expects: the word, one blank, the Base64 text (44 characters for 32 bytes)
// and a line feed. The two must change together.
std::string KeyFileText(const std::string& seed) {
  return std::string(kKeyFileWord) + " " + Base64Encode(seed) + "\n";
}

Ed25519Keys CreateKeyFile(const std::string& path) {
  Ed25519Keys keys = GenerateEd25519Keys();
  // O_EXCL: never an existing file, nor a link to one; 0600 from the first moment, so no
  // other user ever has a chance to open it.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             S_IRUSR | S_IWUSR));
  if (file.get() < 0) {
    const int err = errno;
    if (err == EEXIST) {
      throw std::runtime_error(path + " exists already; keygen never replaces a key file");
    }
    throw Failure("cannot create " + path, err);
  }
  if (!WriteDurably(file, KeyFileText(keys.seed), S_IRUSR | S_IWUSR)) {
    // Saved before the unlink below, which may change errno. A half-written key file is removed,
    // as it would block the next keygen with "exists already".
    const int err = errno;
    ::unlink(path.c_str());
    throw Failure("cannot write " + path, err);
  }
  FlushFolder(FolderOf(path));
  return keys;
}

std::string ReadKeyFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw Failure("cannot read the key file " + path, errno);
  std::string text;
  char buffer[kKeyFileMaxSize + 1];
  // Reads until the file ends or the text passes the limit, so a huge file or an endless device is
  // given up after a few reads.
  while (text.size() <= kKeyFileMaxSize) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("cannot read the key file " + path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Builds the message for each format fault below. It tells what is wrong but never quotes the
  // file's content, which may be a private key.
  auto bad = [&path](const std::string& why) {
    return std::runtime_error("the key file " + path + " is not one line \"" + kKeyFileWord +
                              " <Base64 of a 32-byte seed>\": " + why);
  };
  if (text.size() > kKeyFileMaxSize) throw bad("it is far longer");
  const std::string start = std::string(kKeyFileWord) + " ";
  if (text.compare(0, start.size(), start) != 0) throw bad("it does not start so");
  std::string_view value = std::string_view(text).substr(start.size());
  // CR LF is tested first; if only the LF were cut off, the CR would stay in the value and spoil
  // the Base64.
  if (value.size() >= 2 && value.substr(value.size() - 2) == "\r\n") {
    value.remove_suffix(2);
  } else if (!value.empty() && value.back() == '\n') {
    value.remove_suffix(1);
  } else {
    throw bad("the line has no end (LF or CR LF)");
  }
  // What is left must be Base64 to its end, so a second line in the file is refused here as well.
  std::optional<std::string> seed = Base64Decode(value);
  if (!seed) throw bad("the key is not valid Base64, or more follows it");
  if (seed->size() != 32) {
    throw bad("the key has " + std::to_string(seed->size()) + " bytes, not 32");
  }
  return *seed;
}

// Works in two halves: everything that can be refused by name is settled before the first file is
// read, and the old manifest is touched only by the rename at the end, so a failure before that
// leaves it as it was.
SignedFolder SignFolder(const std::string& folder, const std::string& seed, std::int64_t expiresAt,
                        const std::vector<std::string>& only) {
  SignedFolder result;
  result.manifestPath = folder + "/" + kManifestName;
  result.expires = ql::UtcTimestamp(expiresAt);

  std::unique_ptr<DIR, FolderCloser> dir(::opendir(folder.c_str()));
  if (!dir) throw Failure("cannot read the folder " + folder, errno);
  const std::string manifestName = UCase(kManifestName);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw Failure("cannot read the folder " + folder, errno);
      break;
    }
    const std::string name = entry->d_name;
    // The prefix test leaves out the old manifest and also temporary files that an interrupted run
    // left behind, such as QLSTEP1.MANIFEST.ab12Cd.
    if (name == "." || name == ".." || UCase(name).rfind(manifestName, 0) == 0) continue;
    struct stat st {};
    // Looks at the entry itself, not at a link's target, so that links are skipped and reported.
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw Failure("cannot look at " + folder + "/" + name, errno);
    }
    if (!S_ISREG(st.st_mode)) {
      result.skipped.push_back(Shown(name) + " (" + KindOf(st.st_mode) + ")");
      continue;
    }
    names.push_back(name);
  }
  dir.reset();
  // FilesToSign searches this list by halving, and the manifest lists its files in this order.
  std::sort(names.begin(), names.end());
  std::sort(result.skipped.begin(), result.skipped.end());
  names = FilesToSign(folder, names, only);
  std::set<std::string> listed;
  for (const std::string& name : names) listed.insert(UCase(name));
  for (const char* file : kDownloadList) {
    if (listed.count(file) == 0) result.missing.emplace_back(file);
  }

  if (names.empty()) throw std::runtime_error("the folder " + folder + " holds no files to sign");
  std::map<std::string, std::string> byCapitals;
  for (const std::string& name : names) {
    if (std::string problem = ManifestFileNameProblem(name); !problem.empty()) {
      throw std::runtime_error("cannot list the file " + Shown(name) + " in " + folder +
                               " in a manifest: its name " + problem);
    }
    // emplace does not replace, so it still points to the earlier name, and the message can show
    // both: "Setup.exe" and "SETUP.EXE" would clash here.
    auto [it, added] = byCapitals.emplace(UCase(name), name);
    if (!added) {
      throw std::runtime_error("the files " + Shown(it->second) + " and " + Shown(name) + " in " +
                               folder +
                               " differ only in letter case, and the wizard's file system takes "
                               "them for one file");
    }
  }
  for (const std::string& name : names) result.files.push_back(HashFolderFile(folder, name));

  std::string text;
  try {
    // Gets the same expiry text that the caller will print, so the two cannot differ.
    text = ManifestText(result.expires, result.files, seed);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("cannot make the manifest of ") + folder + ": " +
                             e.what());
  }

  // In the same folder, so the rename stays within one file system and swaps the manifest in one
  // step: a reader sees the old one or the new one, never a part.
  std::string temporary = result.manifestPath + ".XXXXXX";
  // mkostemp replaces the six X in the string itself, so temporary then holds the real name for
  // the rename and the unlink.
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) throw Failure("cannot create a file in " + folder, errno);
  // The manifest is no secret: the update server hands it to anyone, as it does the files.
  if (!WriteDurably(file, text, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) ||
      ::rename(temporary.c_str(), result.manifestPath.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    throw Failure("cannot write " + result.manifestPath, err);
  }
  // Flushes the rename too; the file's bytes were flushed before it.
  FlushFolder(folder);
  return result;
}

}  // namespace ql::reference_server
