#include "kovftp/background_hash.h"

#include <algorithm>
#include <utility>

namespace ql::kovftp {

BackgroundSha256::BackgroundSha256() {
  // Every block there will be, made and touched once: a download costs no allocation.
  for (std::size_t i = 0; i < kBlocksInFlight; ++i) {
    spare_.emplace_back(kBlockSize);
    spare_.back().clear();
  }
  block_.resize(kBlockSize);
  block_.clear();
  thread_ = std::thread([this] { Work(); });
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundSha256::Update(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t take = std::min(size, kBlockSize - block_.size());
    block_.insert(block_.end(), data, data + take);
    data += take;
    size -= take;
    if (block_.size() == kBlockSize) HandOver();
  }
}

void BackgroundSha256::HandOver() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !spare_.empty() || failure_; });
  if (failure_) std::rethrow_exception(failure_);
  queue_.push_back(std::move(block_));
  // The thread hands back a block for each one it takes, so one is always there.
  block_ = std::move(spare_.back());
  spare_.pop_back();
  block_.clear();
  lock.unlock();
  changed_.notify_all();
}

void BackgroundSha256::WaitForThread(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return queue_.empty() || failure_; });
}

std::string BackgroundSha256::HexDigest() {
  if (!block_.empty()) HandOver();
  std::unique_lock<std::mutex> lock(mutex_);
  WaitForThread(lock);
  if (failure_) std::rethrow_exception(failure_);
  // The thread is idle with nothing queued: the digest is ours until more comes.
  return sha_.HexDigest();
}

void BackgroundSha256::Restart() {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitForThread(lock);
  if (failure_) {
    // A thread that failed has ended; start another.
    lock.unlock();
    thread_.join();
    lock.lock();
    for (auto& block : queue_) spare_.push_back(std::move(block));
    queue_.clear();
    failure_ = nullptr;
    thread_ = std::thread([this] { Work(); });
  }
  sha_ = Sha256();
  block_.clear();
}

void BackgroundSha256::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::vector<char> block = std::move(queue_.front());
    lock.unlock();
    std::exception_ptr failed;
    try {
      sha_.Update(block.data(), block.size());
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    // Popped only once hashed, so that an empty queue means all is hashed.
    queue_.pop_front();
    spare_.push_back(std::move(block));
    if (failed) failure_ = failed;
    changed_.notify_all();
    if (failed) return;
  }
}

}  // namespace ql::kovftp
