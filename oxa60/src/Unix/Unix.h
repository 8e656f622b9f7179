// Unix/Unix.h - the first include of every Unix platform file of oxa60, so
// that each compiles on its own: the shared helpers and seam declarations
// (Oxa60Support.h) and the standard headers the files use.
#ifndef OXA60_UNIX_UNIX_H
#define OXA60_UNIX_UNIX_H

#include <cstddef>
#include <cstring>
#include <string>

#include "Oxa60Support.h"

#endif  // OXA60_UNIX_UNIX_H
