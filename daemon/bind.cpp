#include "daemon/bind.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/logger.hpp"
#include "daemon/sockaddr.hpp"
#include "daemon/state.hpp"

namespace qr {

namespace {

// Unix-domain directives own a socket file: a leftover from an earlier run
// would make bind fail, and the file mode decides who may connect.
bool isUnix(const Server& srv) {
  return srv.Network == "unix";
}

}  // namespace

Error initListeners(const DirectiveMap& s, ListenerChan* cl) {
  for (const auto& [name, srv] : s) {
    if (isUnix(srv)) ::unlink(srv.Address.c_str());
    UniqueFd fd;
    if (Error err = listenOn(srv.Network, srv.Address, fd)) {
      logLine("bind() failed on:", srv.Network, srv.Address, "error:", err);
      continue;
    }
    if (isUnix(srv)) ::chmod(srv.Address.c_str(), srv.Chmod != 0 ? srv.Chmod : 0666);
    auto listener = std::make_shared<stoppableListener>(std::move(fd), name);
    Server record = srv;
    record.l = listener;
    confs_[name] = record;
    if (cl) cl->send(listener);
  }
  if (confs_.empty()) return Error("interfaces binding failed completely");
  return {};
}

}  // namespace qr
