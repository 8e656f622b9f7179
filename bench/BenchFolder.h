// BenchFolder.h - what the end-to-end benchmark programs share: the fresh
// folder each benchmark writes into, and a value the compiler cannot see
// through.
#ifndef OXAPLW_BENCH_BENCH_FOLDER_H
#define OXAPLW_BENCH_BENCH_FOLDER_H

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace benchfolder {

// T is a pointer or an integer, kept in a register.
template <class T>
T opaque(T value) {
  asm volatile("" : "+r"(value));
  return value;
}

// The folder of the running benchmark.
inline std::filesystem::path& folder() {
  static std::filesystem::path path;
  return path;
}

// Makes a fresh folder under the system's temporary folder and makes it the
// running benchmark's.
inline void makeFolder() {
  static std::atomic<int> serial{0};
  folder() = std::filesystem::temp_directory_path() /
             ("oxaplw-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::filesystem::create_directories(folder());
}

// Removes the running benchmark's folder with everything in it.
inline void removeFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder(), ignored);
}

}  // namespace benchfolder

#endif  // OXAPLW_BENCH_BENCH_FOLDER_H
