// The FTP password in this process: held in one buffer of its own that is overwritten as soon
// as nothing needs it any more. Messages hide it where it stands (formats/credentials.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ql::kovftp {

/// Overwrites size bytes at data with zeros. The writes go through a volatile pointer, so
/// the compiler cannot drop them as stores nobody reads.
void WipeBytes(void* data, std::size_t size);

/// Overwrites everything the string's buffer holds (its whole capacity, where a longer text
/// may have stood before), then empties it.
void WipeString(std::string& text);

/// A password in a heap buffer of its own. It is never copied: moving hands the buffer over,
/// and the buffer is overwritten when the object lets go of it (Wipe, destruction, being
/// assigned to).
class Secret {
 public:
  Secret() = default;
  /// Takes the text and overwrites the string it came in.
  explicit Secret(std::string&& text);
  /// Copies the bytes; overwriting where they came from is the caller's part.
  explicit Secret(std::string_view text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  /// The password with a terminating NUL; "" when there is none.
  [[nodiscard]] const char* c_str() const { return data_ ? data_.get() : ""; }
  [[nodiscard]] std::string_view view() const { return {c_str(), size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  /// Overwrites the password and lets go of its buffer; the object is empty afterwards.
  void Wipe();

 private:
  std::unique_ptr<char[]> data_;  // size_ bytes and a NUL
  std::size_t size_ = 0;
};

}  // namespace ql::kovftp
