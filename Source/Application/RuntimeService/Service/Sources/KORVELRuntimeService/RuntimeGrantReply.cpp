#include "KORVELRuntimeService/RuntimeGrantReply.h"

namespace korvel::runtime {

RuntimeGrantReply::RuntimeGrantReply(Executor& timers, Executor::Clock::duration wait)
    : timeout_(timers.postAfter(wait, [answer = answer_] { answer.succeed(false); })) {}

bool RuntimeGrantReply::finish(bool granted) const {
    if (!answer_.succeed(granted)) return false;
    // Answered in time: the time-out has nothing left to do.
    timeout_.cancel();
    return true;
}

}  // namespace korvel::runtime
