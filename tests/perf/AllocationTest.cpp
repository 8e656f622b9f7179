// AllocationTest.cpp - heap use of the computed-length records, and the exact
// bytes of hex dumps.
//
// The builders run over a sink that notes the delivered text without
// allocating, so the counting operator new of tests/support sees only what the
// builder itself takes while a window is open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FailingAllocator.h"
#include "OxaPLWTraceFormatter.h"
#include "RecordText.h"

namespace {

// What the sink saw of the one delivered text.
struct Delivery {
  int count = 0;
  const char* pointer = nullptr;
  std::size_t length = 0;
};
Delivery g_delivery;

struct NotingSink {
  void put(int, const char* text) const noexcept {
    ++g_delivery.count;
    g_delivery.pointer = text;
    g_delivery.length = std::strlen(text);
  }
};

struct StringSink {
  std::string* text;
  void put(int, const char* t) const { *text = t; }
};

const OxaPLWThreshold& levels() {
  static const OxaPLWThreshold table;
  return table;
}

using Operations = oxaplw::RecordOperations<OxaPLWThreshold, NotingSink, oxaplw::kError>;

// One computed-length operation, building a text of `length` characters.
struct Layout {
  const char* name;
  std::size_t fixed;  // the characters besides the variable piece
  void (*run)(const Operations&, const char* piece, const std::string& value);
};

const char* kScope = "Order";  // with "::", 7 characters

const Layout kLayouts[] = {
    {"enter(name)", 8,
     [](const Operations& o, const char* p, const std::string&) { o.enter(nullptr, p); }},
    {"enter(scope, name)", 15,
     [](const Operations& o, const char* p, const std::string&) { o.enter(kScope, p); }},
    {"exit(name)", 7,
     [](const Operations& o, const char* p, const std::string&) { o.exit(nullptr, p); }},
    {"exit(scope, name)", 14,
     [](const Operations& o, const char* p, const std::string&) { o.exit(kScope, p); }},
    {"call(name)", 7,
     [](const Operations& o, const char* p, const std::string&) { o.call(nullptr, p); }},
    {"call(scope, name)", 14,
     [](const Operations& o, const char* p, const std::string&) { o.call(kScope, p); }},
    {"returned(name)", 9,
     [](const Operations& o, const char* p, const std::string&) { o.returned(nullptr, p); }},
    {"returned(scope, name)", 16,
     [](const Operations& o, const char* p, const std::string&) { o.returned(kScope, p); }},
    {"mark", 4, [](const Operations& o, const char* p, const std::string&) { o.mark(p); }},
    {"error", 6, [](const Operations& o, const char* p, const std::string&) { o.error(p); }},
    {"warn", 6, [](const Operations& o, const char* p, const std::string&) { o.warn(p); }},
    // "arg <name> 42"
    {"arg decimal", 7,
     [](const Operations& o, const char* p, const std::string&) { o.arg(p, 42L); }},
    // "arg <name> \"<value>\"" with the value "v"
    {"arg quoted", 8,
     [](const Operations& o, const char* p, const std::string& v) { o.arg(p, v); }},
};

TEST(RecordAllocation, BelowTheStackSizeNoneFromItOnExactlyOneOfLengthPlusOne) {
  const std::string value = "v";
  for (const Layout& layout : kLayouts) {
    for (std::size_t length : {layout.fixed, std::size_t{64}, std::size_t{1023}, std::size_t{1024},
                               std::size_t{1025}, std::size_t{70000}}) {
      SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(length) + " characters");
      const std::string piece(length - layout.fixed, 'p');
      const Operations ops{levels(), NotingSink{}};
      g_delivery = Delivery{};
      long allocations = 0;
      std::size_t size = 0;
      const void* address = nullptr;
      {
        allocfail::FailureWindow counting(allocfail::kNeverFail, allocfail::Mode::OnlyNth);
        layout.run(ops, piece.c_str(), value);
        allocations = counting.allocations();
        size = counting.sizeOf(1);
        address = counting.addressOf(1);
      }
      ASSERT_EQ(g_delivery.count, 1);
      EXPECT_EQ(g_delivery.length, length);
      if (length < oxaplw::kStackTextSize) {
        EXPECT_EQ(allocations, 0);
      } else {
        EXPECT_EQ(allocations, 1);
        EXPECT_EQ(size, length + 1);
        EXPECT_EQ(static_cast<const void*>(g_delivery.pointer), address);
      }
    }
  }
}

// The dump as one snprintf("%.2x ") per byte writes it.
std::string referenceDump(const char* name, const std::vector<unsigned char>& data) {
  std::string text = "arg ";
  if (name) text += std::string(name) + " ";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) text += "\r\n\t";
    char byte[4];
    std::snprintf(byte, sizeof byte, "%.2x ", data[i]);
    text += byte;
  }
  return text;
}

TEST(HexDumpBytes, EqualPerByteSnprintfForEveryByteValueAndRowBreak) {
  const std::string longName(100, 'n');  // longer than the room kept for it
  const char* names[] = {"buf", nullptr, "", longName.c_str()};
  // Every byte value, each once in every column of a row, and sizes around
  // row and chunk edges.
  std::vector<unsigned char> everyColumn(256 * 16);
  for (std::size_t i = 0; i < everyColumn.size(); ++i) {
    everyColumn[i] = static_cast<unsigned char>(i / 16 + i % 16 * 17);
  }
  std::vector<std::vector<unsigned char>> inputs = {everyColumn};
  for (std::size_t size : {0, 1, 15, 16, 17, 255, 256, 511, 512, 513, 1000, 5000}) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(255 - i % 256);
    inputs.push_back(data);
  }
  for (const char* name : names) {
    for (const std::vector<unsigned char>& data : inputs) {
      SCOPED_TRACE(std::string("name ") + (name ? std::to_string(std::strlen(name)) : "null") +
                   ", " + std::to_string(data.size()) + " bytes");
      std::string delivered;
      oxaplw::writeHexArg(StringSink{&delivered}, name, data.data(),
                          static_cast<unsigned int>(data.size()), 0);
      EXPECT_EQ(delivered, referenceDump(name, data));
    }
  }
}

}  // namespace
