// Os.cpp - selects the platform's implementation of each seam in Os.h.
#include "Os.h"

#if defined(_WIN32)
#include "Windows/Process.inc"
#include "Windows/Time.inc"
#include "Windows/Files.inc"
#include "Windows/SharedMemory.inc"
#include "Windows/Socket.inc"
#else
#include "Unix/Process.inc"
#include "Unix/Time.inc"
#include "Unix/Files.inc"
#include "Unix/SharedMemory.inc"
#include "Unix/Socket.inc"
#endif
