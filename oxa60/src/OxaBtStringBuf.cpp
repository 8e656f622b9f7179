// OxaBtStringBuf.cpp - growable text buffer.
#include "OxaBtStringBuf.h"

OxaBtStringBuf::OxaBtStringBuf() = default;
OxaBtStringBuf::~OxaBtStringBuf() = default;

OxaBtStringBuf& OxaBtStringBuf::operator=(const char* text) {
  text_.assign(text);
  return *this;
}

OxaBtStringBuf& OxaBtStringBuf::operator+=(const char* text) {
  text_.append(text);
  return *this;
}

OxaBtStringBuf& OxaBtStringBuf::append(const char* data, std::size_t length) {
  // The count bounds the copy, so an embedded NUL is stored and counted by length(), though
  // C-string readers of c_str() stop there.
  text_.append(data, length);
  return *this;
}

// May move the text even though the content stays equal, so fetch c_str() again afterwards.
void OxaBtStringBuf::reserve(std::size_t capacity) { text_.reserve(capacity); }

const char* OxaBtStringBuf::c_str() const { return text_.c_str(); }

std::size_t OxaBtStringBuf::length() const { return text_.size(); }
