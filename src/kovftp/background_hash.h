// SHA-256 on a thread of its own, so that hashing a download overlaps with receiving and
// writing it: the bytes are copied into blocks that the thread hashes in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/signing.h"

namespace ql::kovftp {

class BackgroundSha256 {
 public:
  BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  /// Stops the thread; what it had not hashed yet is dropped.
  ~BackgroundSha256();

  /// Adds the bytes after those added so far. Waits while the thread is that far behind
  /// (a few blocks). Throws what hashing threw (AppError).
  void Update(const char* data, std::size_t size);

  /// The digest of every byte added since the start, as 64 lower-case hex digits, once the
  /// thread has caught up. Nothing may be added until Restart. Throws what hashing threw
  /// (AppError).
  [[nodiscard]] std::string HexDigest();

  /// Starts a new digest once the thread has caught up; what was added is dropped.
  void Restart();

 private:
  void HandOver();  // the current block to the thread
  void Work();

  void WaitForThread(std::unique_lock<std::mutex>& lock);

  static constexpr std::size_t kBlockSize = 256 * 1024;
  static constexpr std::size_t kBlocksInFlight = 4;

  Sha256 sha_;  // the thread's alone until it has ended
  std::vector<char> block_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;   // full blocks, oldest first
  std::vector<std::vector<char>> spare_;  // hashed blocks, for reuse
  bool stop_ = false;
  std::exception_ptr failure_;  // kept until Restart
  std::thread thread_;          // started once everything above exists
};

}  // namespace ql::kovftp
