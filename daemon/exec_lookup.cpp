#include "daemon/exec_lookup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qr {

namespace {

// Why path is not an executable file, as an error without the name prefix.
Error checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR);
  if ((st.st_mode & 0111) == 0) return Error::fromErrno(EACCES);
  return Error();
}

Error lookupError(const std::string& name, const std::string& why) {
  return Error("exec: \"" + name + "\": " + why);
}

}  // namespace

Error lookPath(const std::string& name, std::string& out) {
  if (name.find('/') != std::string::npos) {
    if (Error err = checkExecutable(name)) return lookupError(name, err.text());
    out = name;
    return Error();
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  // An empty PATH lists no directory at all, not the current one; a leading,
  // doubled or trailing colon does stand for it.
  for (size_t pos = 0; !path.empty();) {
    size_t colon = path.find(':', pos);
    std::string_view dir = path.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (!checkExecutable(candidate)) {
      out = std::move(candidate);
      return Error();
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return lookupError(name, "executable file not found in $PATH");
}

}  // namespace qr
