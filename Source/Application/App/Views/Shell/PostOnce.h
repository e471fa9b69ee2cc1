#pragma once

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace korvel {

// Runs `work` from the event loop, once however often it is asked for before the loop gets to it:
// `queued` (a member of `context`) is set until then. A destroyed `context` drops the call.
template <class Work>
void postOnce(QObject* context, bool& queued, Work work) {
    if (queued) return;
    queued = true;
    QMetaObject::invokeMethod(
        context,
        [&queued, work = std::move(work)]() mutable {
            queued = false;
            work();
        },
        Qt::QueuedConnection);
}

}  // namespace korvel
