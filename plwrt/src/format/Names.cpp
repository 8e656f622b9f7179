// Names.cpp - trace names and the names of trace files.
#include "format/Names.h"

#include <cstdio>
#include <cstring>

namespace plwrt {

namespace {

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

bool validTraceName(const char* name) {
  if (!name) return false;
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length == 64 || !nameChar(name[length])) return false;
  }
  if (length == 0) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::string traceFileName(const std::string& traceName, const os::Civil& start, std::uint64_t pid,
                          std::uint32_t sequence) {
  char tail[80];
  std::snprintf(tail, sizeof tail, "_%04d%02d%02d-%02d%02d%02d_%llu_%06lu.log", start.year,
                start.month, start.day, start.hour, start.minute, start.second,
                static_cast<unsigned long long>(pid), static_cast<unsigned long>(sequence));
  return traceName + tail;
}

bool isTraceFile(const std::string& traceName, const std::string& fileName) {
  static const std::string suffix = ".log";
  if (fileName.size() <= suffix.size() ||
      fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::size_t end = fileName.size() - suffix.size();
  // sequence: six or more digits
  const std::size_t seqSep = fileName.rfind('_', end - 1);
  if (seqSep == std::string::npos || end - seqSep - 1 < 6 || !digits(fileName, seqSep + 1, end))
    return false;
  // pid: decimal without leading zeros
  if (seqSep == 0) return false;
  const std::size_t pidSep = fileName.rfind('_', seqSep - 1);
  if (pidSep == std::string::npos || !digits(fileName, pidSep + 1, seqSep)) return false;
  if (fileName[pidSep + 1] == '0' || seqSep - pidSep - 1 > 20) return false;
  // start: YYYYMMDD-HHMMSS
  if (pidSep < 16) return false;
  const std::size_t timeSep = pidSep - 16;
  if (fileName[timeSep] != '_' || fileName[timeSep + 9] != '-') return false;
  if (!digits(fileName, timeSep + 1, timeSep + 9) || !digits(fileName, timeSep + 10, pidSep))
    return false;
  return fileName.compare(0, timeSep, traceName) == 0 && timeSep == traceName.size();
}

}  // namespace plwrt
