// OxaBtStringBuf.h - growable text buffer of oxa60.
#ifndef OXA_BT_STRING_BUF_H
#define OXA_BT_STRING_BUF_H

#include <string>

#include "oxa60Api.h"

// A growable, NUL-terminated text buffer.
//
// Texts passed in must not be null. Growth allocates through the global
// operator new; when that fails, std::bad_alloc leaves the operation and the
// buffer keeps its previous content. Not thread-safe: one buffer, one thread.
class OXA60_API OxaBtStringBuf {
 public:
  OxaBtStringBuf();
  virtual ~OxaBtStringBuf();

  OxaBtStringBuf(const OxaBtStringBuf&) = delete;
  OxaBtStringBuf& operator=(const OxaBtStringBuf&) = delete;

  // Replaces the content with `text`.
  OxaBtStringBuf& operator=(const char* text);
  // Appends `text`.
  OxaBtStringBuf& operator+=(const char* text);
  // Appends exactly `length` bytes from `data` (which may hold no NUL).
  OxaBtStringBuf& append(const char* data, std::size_t length);
  // Makes room for `capacity` characters without changing the content.
  void reserve(std::size_t capacity);

  // The content; valid until the buffer is changed or destroyed.
  const char* c_str() const;
  std::size_t length() const;

 private:
  std::string text_;
};

#endif  // OXA_BT_STRING_BUF_H
