#include "daemon/record_file.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/logger.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"
#include "daemon/lineage.hpp"
#include "daemon/privileges.hpp"
#include "daemon/state.hpp"

namespace qr {

namespace {

std::string hexDigest(const std::string& data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hexEncode(md, sizeof md);
}

// An unpredictable sibling of target: ".<base>.<16 hex digits>.tmp" in the
// same directory, so that rename() stays within one file system.
Error siblingTempName(const std::string& target, std::string& out) {
  unsigned char rnd[8];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    return Error::fromErrno("getrandom", errno);
  }
  const std::string suffix = hexEncode(rnd, sizeof rnd);
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  out = dir + "." + baseName(target) + "." + suffix + ".tmp";
  return Error();
}

Error writeTemp(int fd, const std::string& target, const std::string& content) {
  if (!writeAll(fd, content)) return Error::fromErrno("write " + target, errno);
  return Error();
}

// Replaces target by a file holding exactly content (see the header). The
// temporary file is removed on every failure.
Error replaceFile(const std::string& target, const std::string& content) {
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    if (Error err = siblingTempName(target, tmp)) return err;
    fd.reset(::open(tmp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd && (errno != EEXIST || attempt == 8)) return Error::fromErrno("open " + target, errno);
  }
  Error err = writeTemp(fd.get(), target, content);
  if (::close(fd.release()) != 0 && !err) err = Error::fromErrno("close " + target, errno);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = Error::fromErrno("rename " + target, errno);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

std::string fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

Error untrusted(const std::string& path, const std::string& why) {
  return Error("record file " + path + " " + why + ": not trusted", kUntrustedRecord);
}

// The record file's path is predictable and usually lies in a world-writable
// directory, so whatever sits there may have been planted: it is opened
// without following a link and without blocking (a FIFO would otherwise hang
// the open), and only a small regular file of this user or root is read.
Error readRecord(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0) {
      return untrusted(path, "is a symbolic link owned by " + describeUser(st.st_uid));
    }
    return Error::fromErrno("open " + path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) {
    return untrusted(path, "is " + fileKind(st.st_mode) + " owned by " + describeUser(st.st_uid));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    const std::string trusted = ::geteuid() == 0 ? "root" : describeUser(::geteuid()) + " or root";
    return untrusted(path, "is owned by " + describeUser(st.st_uid) + ", not by " + trusted);
  }
  // Read one byte more than allowed, so a file that grew after fstat is
  // still caught.
  char buf[kMaxRecordSize + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxRecordSize || st.st_size > static_cast<off_t>(kMaxRecordSize)) {
    return untrusted(path, "holds " + std::to_string(std::max<off_t>(st.st_size, got)) +
                               " bytes, more than a pid needs");
  }
  out.assign(buf, got);
  return Error();
}

std::string_view trimJsonSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Error decodePid(const std::string& text, int64_t& pid) {
  pid = 0;
  // The parser skips a UTF-8 byte-order mark, which is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error("json: invalid character before the value: byte-order mark");
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {  // a number beyond double is out_of_range
    std::string what = e.what();
    size_t close = what.find("] ");
    return Error("json: " + (close == std::string::npos ? what : what.substr(close + 2)));
  }
  if (value.is_null()) return Error();
  if (!value.is_number()) {
    return Error(std::string("json: cannot unmarshal ") + value.type_name() + " into int64");
  }
  const std::string number(trimJsonSpace(text));
  const std::string refused = "json: cannot unmarshal number " + number + " into int64";
  // Integers beyond 64 bits arrive as floating-point values.
  const bool integral = number.find_first_of(".eE") == std::string::npos;
  if (!integral) return Error(refused);
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() &&
       value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    return Error(refused + ": value out of range");
  }
  pid = value.get<int64_t>();
  return Error();
}

bool isUntrustedRecord(const Error& err) {
  return err && err.code() == kUntrustedRecord;
}

Error Process::Signal(int sig) const {
  if (::kill(Pid, sig) != 0) return Error::fromErrno(errno);
  return Error();
}

std::string infopath() {
  return joinPath(temporaryDirectory(), "vesk" + hexDigest(hash_) + ".json");
}

Error writepid() {
  const std::string content = std::to_string(::getpid());
  if (!pidfile_.empty()) (void)replaceFile(pidfile_, content);
  return replaceFile(infopath(), content);
}

ProcessResult masterproc() {
  std::string text;
  if (Error err = readRecord(infopath(), text)) return {std::nullopt, err};
  int64_t pid = 0;
  if (Error err = decodePid(text, pid)) return {std::nullopt, err};
  return findProcess(pid);
}

ProcessResult findProcess(int64_t pid) {
  Error probe;
  if (pid < std::numeric_limits<pid_t>::min() || pid > std::numeric_limits<pid_t>::max()) {
    // The kernel would truncate such a number to some other pid.
    probe = Error::fromErrno(ESRCH);
  } else if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    probe = Error::fromErrno(errno);
  } else if (pid > 0 && isZombie(static_cast<pid_t>(pid))) {
    // A master that died but was not reaped (its parent, often a
    // container's first process, may never do it) still answers the probe.
    probe = Error::fromErrno(ESRCH);
  }
  if (pid < 1 || probe) return {std::nullopt, Error("find process " + probe.text())};
  return {Process{static_cast<pid_t>(pid)}, Error()};
}

void abdicate() {
  (void)::unlink(infopath().c_str());
}

}  // namespace qr
