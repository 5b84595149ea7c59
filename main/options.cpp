#include "main/options.hpp"

namespace qr {

std::string optAccept;
std::string optConnect;
std::string optServerID = "quillrelay";
std::string optLogfile;
bool optHelp = false;

int parseOptions(int, char**) { return 0; }
void usage() {}

}  // namespace qr
