// Rotation.cpp - when a line starts a trace's next file.
#include "store/Rotation.h"

namespace plwrt {

bool Rotation::startsNewFile(std::uint64_t fileBytes, std::uint64_t lineBytes) const {
  return sizeLimit_ != 0 && fileBytes != 0 && fileBytes + lineBytes > sizeLimit_;
}

}  // namespace plwrt
