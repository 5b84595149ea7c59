// The process's own argument vector, captured before main runs, and the
// process title written over argv[0] in place.
#pragma once

#include <string>

#include "base/error.hpp"

namespace qr {

// The argument vector the process was started with (null-terminated), in
// the memory the kernel placed it in; never null, possibly empty.
char** processArgv();
int processArgc();

// Overwrites argv[0] in place with the first bytes of name (never more than
// argv[0]'s own length) and, when name is shorter, one zero byte after it; the
// rest of the area keeps its bytes. Process listings show the result. Always
// returns no error.
Error setProcessName(const std::string& name);

// Puts back the argv[0] the process had before its first setProcessName.
void restoreProcessName();

// The rewrite itself, on any zero-terminated argument area.
void overwriteTitle(char* arg, const std::string& name);

}  // namespace qr
