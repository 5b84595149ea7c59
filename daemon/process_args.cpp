#include "daemon/process_args.hpp"

#include <algorithm>
#include <cstring>

namespace qr {

namespace {

char* g_empty_argv[] = {nullptr};
int g_argc = 0;
char** g_argv = g_empty_argv;

// glibc calls .init_array entries with (argc, argv, envp) before main, which
// lets the library find the real argument memory without the entry's help.
void captureArgs(int argc, char** argv, char**) {
  if (argv) {
    g_argc = argc;
    g_argv = argv;
  }
}

[[gnu::section(".init_array"), gnu::used]] void (*const g_capture)(int, char**,
                                                                   char**) = captureArgs;

}  // namespace

char** processArgv() {
  return g_argv;
}
int processArgc() {
  return g_argc;
}

void overwriteTitle(char* arg, const std::string& name) {
  size_t len = std::strlen(arg);
  size_t n = std::min(name.size(), len);
  std::memcpy(arg, name.data(), n);
  if (n < len) arg[n] = '\0';
}

// The bytes of argv[0] before the first title, kept to undo it. Only the
// signal thread retitles the process.
std::string& originalTitle() {
  static std::string title;
  return title;
}

Error setProcessName(const std::string& name) {
  if (g_argc < 1 || !g_argv[0]) return {};
  std::string& original = originalTitle();
  if (original.empty()) original = g_argv[0];
  overwriteTitle(g_argv[0], name);
  return {};
}

void restoreProcessName() {
  const std::string& original = originalTitle();
  // The title never grew past the original length, so the copy fits.
  if (g_argc >= 1 && g_argv[0] && !original.empty()) {
    std::memcpy(g_argv[0], original.c_str(), original.size() + 1);
  }
}

}  // namespace qr
