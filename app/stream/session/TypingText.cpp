/*
 * Converts the repaired text to UTF-16, the form ICU's break iterator walks, and turns the span
 * between two neighbouring boundaries into one string of scalars. A failed conversion or iterator
 * gives an empty list, which TypeText reports as nothing to type.
 */
#include "app/stream/session/TypingText.h"

#include "wire/Utf8.h"

#include <memory>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace Quorvane::Stream {

namespace {
std::u16string ToUtf16(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Measures only: with no buffer, ICU reports an overflow along with the length needed, so that
  // status is expected here.
  u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return {};
  std::u16string out(static_cast<size_t>(length), u'\0');
  // ICU functions return at once when handed a failure status, so the overflow has to be cleared
  // before the real conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()),
                &status);
  return U_FAILURE(status) ? std::u16string() : out;
}

std::u32string Scalars(const std::u16string& text, int32_t start, int32_t end) {
  std::u32string out;
  for (int32_t i = start; i < end;) {
    UChar32 c;
    // Advances i by one or two units: the pair D83D DE00 becomes the single scalar U+1F600.
    U16_NEXT(text.data(), i, end, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

struct BreakCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
} // namespace

std::vector<std::u32string> SplitTypingText(std::string_view utf8) {
  // The text is repaired first, so the conversion cannot fail on bad input.
  const std::u16string text = ToUtf16(Utf8Repaired(AsBytes(utf8)));
  std::vector<std::u32string> out;
  if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX))
    return out;
  UErrorCode status = U_ZERO_ERROR;
  // The iterator refers to text without copying it, so text has to outlive it.
  std::unique_ptr<UBreakIterator, BreakCloser> it(
      ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                static_cast<int32_t>(text.size()), &status));
  if (U_FAILURE(status) || !it)
    return out;
  int32_t start = ubrk_first(it.get());
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get()))
    out.push_back(Scalars(text, start, end));
  // "a\r\n\n" splits into "a", "\r\n" and "\n": the last is dropped, then the loop stops at the
  // pair, which equals neither lone break.
  while (!out.empty() && (out.back() == U"\n" || out.back() == U"\r"))
    out.pop_back();
  return out;
}

} // namespace Quorvane::Stream
