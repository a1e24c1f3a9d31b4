/*
 * Copies a password into a heap buffer of its own and zeroes that buffer before freeing it.
 * Assignment and destruction both go through Wipe, and a move leaves its source empty.
 */
#include "kovftp/secret.h"

#include <cstring>
#include <utility>

namespace ql::kovftp {

void WipeBytes(void* data, std::size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void WipeString(std::string& text) {
  // Growing to the capacity never moves the buffer, and makes all of it ours to overwrite.
  text.resize(text.capacity());
  WipeBytes(text.data(), text.size());
  text.clear();
}

Secret::Secret(std::string&& text) : Secret(std::string_view(text)) {
  WipeString(text);
}

Secret::Secret(std::string_view text)
    : data_(std::make_unique<char[]>(text.size() + 1)), size_(text.size()) {
  std::memcpy(data_.get(), text.data(), text.size());
  data_[size_] = '\0';
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // Assigning to data_ frees the old buffer as it stands, so it has to be overwritten first.
    Wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() {
  Wipe();
}

void Secret::Wipe() {
  // data_ is null in a default-made or moved-from object. The extra byte is the terminating NUL.
  if (data_) WipeBytes(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

}  // namespace ql::kovftp
