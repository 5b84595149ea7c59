#include "daemon/privileges.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "base/logger.hpp"

namespace qr {

namespace {

// A user database entry with its ids as text, the way a portable user
// look-up reports them.
struct UserEntry {
  std::string Uid;
  std::string Gid;
  std::string Name;
};

// Runs one reentrant look-up, growing the buffer while it is too small.
// Returns the entry, or nullopt with err set to the system error (0 when the
// database simply has no such entry).
template <typename Lookup>
std::optional<UserEntry> lookupWith(Lookup lookup, int& err) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw{};
    passwd* res = nullptr;
    err = lookup(&pw, buf.data(), buf.size(), &res);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || res == nullptr) return std::nullopt;
    return UserEntry{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), pw.pw_name};
  }
}

// Converts decimal text (optional sign, digits only) to a signed 64-bit
// number; errors read `strconv.Atoi: parsing "x": invalid syntax` or
// `...: value out of range`.
Error parseDecimal(const std::string& text, int64_t& out) {
  auto fail = [&](const char* why) {
    return Error("strconv.Atoi: parsing \"" + text + "\": " + why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid syntax");
  }
  // Parse with the sign so that the most negative value still fits.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || end != signedText.data() + signedText.size()) {
    return fail("invalid syntax");
  }
  out = value;
  return Error();
}

std::optional<UserEntry> lookupName(const std::string& name, Error& error) {
  int err = 0;
  auto entry =
      lookupWith([&](passwd* pw, char* buf, size_t len,
                     passwd** res) { return ::getpwnam_r(name.c_str(), pw, buf, len, res); },
                 err);
  if (!entry) {
    error = err != 0 ? Error::fromErrno("user: lookup username " + name, err)
                     : Error("user: unknown user " + name);
  }
  return entry;
}

std::optional<UserEntry> lookupId(const std::string& text, Error& error) {
  int64_t id = 0;
  if ((error = parseDecimal(text, id))) return std::nullopt;
  if (id < 0 || id > std::numeric_limits<uid_t>::max() - 1) {
    error = Error("user: unknown userid " + text);
    return std::nullopt;
  }
  int err = 0;
  auto entry = lookupWith(
      [&](passwd* pw, char* buf, size_t len, passwd** res) {
        return ::getpwuid_r(static_cast<uid_t>(id), pw, buf, len, res);
      },
      err);
  if (!entry) {
    error = err != 0 ? Error::fromErrno("user: lookup userid " + text, err)
                     : Error("user: unknown userid " + text);
  }
  return entry;
}

// A number the kernel accepts as an id: (uid_t)-1 is never a valid id, and
// larger values would be truncated to some other id, so both are refused.
bool validId(int64_t id) {
  return id >= 0 && id < std::numeric_limits<uid_t>::max();
}

// Puts the group change through. Root's supplementary groups would otherwise
// survive the switch; an unprivileged process may not change them (EPERM) and
// keeps its own, which is not worth a message.
void changeGroup(int64_t gid) {
  Error err = Error::fromErrno(EINVAL);
  if (validId(gid)) {
    const gid_t g = static_cast<gid_t>(gid);
    (void)::setgroups(1, &g);
    err = ::setgid(g) == 0 ? Error() : Error::fromErrno(errno);
  }
  if (err) logLine("setgid failed: ", err);
}

Error changeUser(int64_t uid) {
  Error err = Error::fromErrno(EINVAL);
  if (validId(uid)) {
    err = ::setuid(static_cast<uid_t>(uid)) == 0 ? Error() : Error::fromErrno(errno);
  }
  if (err) logLine("setuid failed: ", err);
  return err;
}

}  // namespace

Error setrlimit(const Rlimit& rl) {
  if (rl.Cur == 0 || rl.Max == 0) return Error();
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
    Error err = Error::fromErrno(errno);
    logLine("failed to get NOFILE rlimit: ", err);
    return err;
  }
  const rlimit wanted{static_cast<rlim_t>(rl.Cur), static_cast<rlim_t>(rl.Max)};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    Error err = Error::fromErrno(errno);
    logLine("failed to set NOFILE rlimit: ", err);
    return err;
  }
  return Error();
}

Error setuid(const std::string& u, const std::string& g) {
  if (u.empty()) return Error();
  int64_t uid = -1;
  int64_t gid = -1;

  Error byName, byId;
  std::optional<UserEntry> entry = lookupName(u, byName);
  if (!entry) entry = lookupId(u, byId);
  if (!entry) {
    logLine("Unable to find user", u, byId);
  } else {
    // A failed conversion leaves the id unset, so the fallbacks below use u
    // and g; a sound user database always yields decimal ids.
    int64_t id = 0;
    if (parseDecimal(entry->Uid, id)) {
      logLine("Invalid uid:", entry->Uid);
    } else {
      uid = id;
    }
    if (parseDecimal(entry->Gid, id)) {
      logLine("Invalid gid:", entry->Gid);
    } else {
      gid = id;
    }
  }

  if (uid < 0) {
    if (Error err = parseDecimal(u, uid)) {
      logLine("Invalid uid:", u, err);
      return err;
    }
  }
  if (gid < 0) {
    if (Error err = parseDecimal(g, gid)) {
      logLine("Invalid gid:", g, err);
      return err;
    }
  }
  changeGroup(gid);
  return changeUser(uid);
}

std::string describeUser(uid_t uid) {
  int err = 0;
  auto entry = lookupWith([&](passwd* pw, char* buf, size_t len,
                              passwd** res) { return ::getpwuid_r(uid, pw, buf, len, res); },
                          err);
  if (!entry) return "uid " + std::to_string(uid);
  return entry->Name + " (uid " + std::to_string(uid) + ")";
}

}  // namespace qr
