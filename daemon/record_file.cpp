#include "daemon/record_file.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/logger.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"
#include "daemon/state.hpp"

namespace qr {

namespace {

std::string hexDigest(const std::string& data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// An unpredictable sibling of target: ".<base>.<16 hex digits>.tmp" in the
// same directory, so that rename() stays within one file system.
Error siblingTempName(const std::string& target, std::string& out) {
  unsigned char rnd[8];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    return Error::fromErrno("getrandom", errno);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : rnd) {
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 0xf]);
  }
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

Error readFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::fromErrno("open " + path, errno);
  out.clear();
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read " + path, errno);
    if (n == 0) return Error();
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string_view trimJsonSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

// Accepts exactly one JSON value that fits a signed 64-bit integer, or null
// (which leaves 0). Fractions and exponents are refused even when the value
// is whole, as a strict integer decoder does.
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

Error Process::Signal(int sig) const {
  if (::kill(Pid, sig) != 0) return Error::fromErrno(errno);
  return Error();
}

std::string infopath() {
  return joinPath(tempDir(), "vesk" + hexDigest(hash_) + ".json");
}

Error writepid() {
  const std::string content = std::to_string(::getpid());
  if (!pidfile_.empty()) (void)replaceFile(pidfile_, content);
  return replaceFile(infopath(), content);
}

ProcessResult masterproc() {
  std::string text;
  if (Error err = readFile(infopath(), text)) return {std::nullopt, err};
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
  }
  if (pid < 1 || probe) return {std::nullopt, Error("find process " + probe.text())};
  return {Process{static_cast<pid_t>(pid)}, Error()};
}

void abdicate() {
  (void)::unlink(infopath().c_str());
}

}  // namespace qr
