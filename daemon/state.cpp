/*
 * Defines the process-wide state, where cx_ buffers a single signal and logfile_ starts with no
 * file.
 */
#include "daemon/state.hpp"

namespace qr {

SignalChan cx_(1);
DirectiveMap confs_;
std::string execpath_;
std::string hash_;
std::string pidfile_;
int logfile_ = -1;
std::chrono::nanoseconds exit_timeout_{0};
WaitGroup wg_;
Chan<std::shared_ptr<Listener>>* cl_ = nullptr;
const Error ErrorAlreadyStopped("listener already been stoped");

}  // namespace qr
