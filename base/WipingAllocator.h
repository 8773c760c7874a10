#pragma once
// Memory for secrets (tokens, keys, tickets) that is zeroed before it goes back to the heap: a
// container using this allocator wipes every block it lets go, the old block of a growth included,
// so a secret leaves no copy behind in freed memory however the container was grown or moved.
// What a container keeps inline is not its allocator's to wipe: WipedString also zeroes its own
// characters when it ends, which covers a short string's inline buffer.
//
// Every layer may include base/; the zeroing is explicit_bzero, which the compiler may not drop
// as a dead store.
//
// Threads: as the container using it.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string.h>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane {

inline void WipeMemory(void* data, size_t size) {
  if (data != nullptr && size != 0)
    ::explicit_bzero(data, size);
}

// Zeroes a plain string's characters, inline or not, and leaves it empty: for a copy an interface
// of plain strings made us hold.
inline void WipeString(std::string& text) {
  WipeMemory(text.data(), text.capacity());
  text.clear();
}

template <class T> struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* block, size_t count) noexcept {
    WipeMemory(block, count * sizeof(T));
    ::operator delete(block);
  }

  template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A string whose heap block and inline buffer are both zeroed when it ends.
class WipedString {
public:
  using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  WipedString() = default;
  explicit WipedString(std::string_view text) : text_(text.data(), text.size()) {}
  WipedString(const WipedString&) = default;
  WipedString& operator=(const WipedString&) = default;
  // A move takes the block whole; the source keeps no characters.
  WipedString(WipedString&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  WipedString& operator=(WipedString&& other) noexcept {
    if (this != &other) {
      Wipe();
      text_ = std::move(other.text_);
      other.Wipe();
    }
    return *this;
  }
  ~WipedString() { Wipe(); }
  // Replaces the characters, zeroing the old ones first.
  WipedString& operator=(std::string_view text) {
    Wipe();
    text_.assign(text.data(), text.size());
    return *this;
  }

  // Zeroes the characters, inline or not, and leaves the string empty.
  void Wipe() {
    WipeMemory(text_.data(), text_.capacity());
    text_.clear();
  }

  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  std::string_view View() const { return {text_.data(), text_.size()}; }
  Text& Mutable() { return text_; }

  friend bool operator==(const WipedString& a, std::string_view b) { return a.View() == b; }
  friend bool operator==(const WipedString& a, const WipedString& b) {
    return a.View() == b.View();
  }

private:
  Text text_;
};

} // namespace Quorvane
