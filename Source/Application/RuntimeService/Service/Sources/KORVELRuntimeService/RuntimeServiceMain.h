#pragma once

#include <string>
#include <vector>

namespace korvel::runtime {

// The entry of the runtime executable `KORVELTessaryVIVErodoro`.
namespace RuntimeServiceMain {

inline constexpr const char* logSubsystem = "app.korvel.Tessary.viverodoro";

// Worker mode when any argument is exactly "--korvel-session-worker" (SessionWorkerMain::run),
// else service mode (`runService`). Never returns.
[[noreturn]] void run(const std::vector<std::string>& arguments);

// Service mode: one RuntimeService exported on every connection accepted on the runtime socket
// (handed over by socket activation, else bound at the runtime path). The transport's same-user
// check and its answers on a lost connection are the whole connection policy. Ends with status 0
// when the parent it was started by (unless that is pid 1) is gone; with status 1 when the socket
// cannot be opened.
[[noreturn]] void runService();

}  // namespace RuntimeServiceMain

}  // namespace korvel::runtime
