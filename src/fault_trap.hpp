// The fault trap of the relay's connection tasks: a fault unwinds one
// connection's task like an exception, and the trap stops it there, logs it
// with a stack trace and lets the process go on.
#pragma once

#include <stdexcept>
#include <string>

namespace qr {

// A fault raised inside a connection task; its value is the message.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Logs "Recovered in <value> :" and then the current call stack as text.
void logRecovered(const std::string& value);

// The call stack of the calling thread, one frame per line.
std::string stackTrace();

}  // namespace qr
