#include "kovftp/secret.h"

#include <cstring>
#include <random>
#include <utility>

namespace ql::kovftp {

namespace {

std::uint64_t Rotate(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

std::uint64_t LittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// SipHash-2-4 (Aumasson and Bernstein): a keyed hash that gives nothing of its input away to
// someone who knows the key but not the input, short of trying inputs.
std::uint64_t SipHash(const std::uint64_t key[2], const unsigned char* data, std::size_t size) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) absorb(LittleEndian(data + i, 8));
  absorb((std::uint64_t{size & 0xff} << 56) | LittleEndian(data + whole, size % 8));
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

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
  if (data_) WipeBytes(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

Redactor::Redactor(std::string_view secret) : size_(secret.size()) {
  if (size_ == 0) return;
  std::random_device random;
  for (std::uint64_t& k : key_) k = (std::uint64_t{random()} << 32) ^ random();
  hash_ = Hash(secret.data());
}

std::uint64_t Redactor::Hash(const char* data) const {
  return SipHash(key_, reinterpret_cast<const unsigned char*>(data), size_);
}

std::string Redactor::operator()(std::string text) const {
  if (size_ == 0 || text.size() < size_) return text;
  std::string hidden;
  hidden.reserve(text.size());
  std::size_t at = 0;
  while (at + size_ <= text.size()) {
    if (Hash(text.data() + at) == hash_) {
      hidden += "****";
      at += size_;
    } else {
      hidden += text[at++];
    }
  }
  hidden.append(text, at, std::string::npos);
  return hidden;
}

}  // namespace ql::kovftp
