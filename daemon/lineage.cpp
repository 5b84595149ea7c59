#include "daemon/lineage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/unique_fd.hpp"

namespace qr {

namespace {

// The state and parent fields of /proc/<pid>/stat. The command name before
// them is in parentheses and may itself hold spaces and parentheses, so
// parsing starts after the last ')': ") S 1234 ...".
struct StatFields {
  char state = '?';
  pid_t parent = -1;
};

StatFields readStat(const char* dir) {
  std::string path = std::string("/proc/") + dir + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 4 >= stat.size()) return {};
  char* end = nullptr;
  long ppid = std::strtol(buf + paren + 4, &end, 10);
  return {buf[paren + 2], end == buf + paren + 4 ? -1 : static_cast<pid_t>(ppid)};
}

pid_t parentFromStat(const char* dir) {
  return readStat(dir).parent;
}

bool isPidName(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

pid_t parentOf(pid_t pid) {
  return parentFromStat(std::to_string(pid).c_str());
}

bool descendsFrom(pid_t pid, pid_t ancestor) {
  // A chain of hand-overs is short; the bound only guards against a /proc
  // that changes under the walk.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    pid = parentOf(pid);
  }
  return false;
}

bool isZombie(pid_t pid) {
  return readStat(std::to_string(pid).c_str()).state == 'Z';
}

bool hasChildren(pid_t pid) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return false;
  while (dirent* entry = ::readdir(proc.get())) {
    if (isPidName(entry->d_name) && parentFromStat(entry->d_name) == pid) return true;
  }
  return false;
}

}  // namespace qr
