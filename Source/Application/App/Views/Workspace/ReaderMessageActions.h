#pragma once

#include "Views/Workspace/MessageReaderActions.h"

namespace korvel {

class ReaderService;

// The transcript's reader calls answered by the window's reader, which must outlive the result.
// A source counts as read while the reader speaks it or waits for more of its text, and as paused
// while its progress label says "Paused"; pausing is not offered until the reader can pause.
MessageReaderActions readerMessageActions(ReaderService& reader);

}  // namespace korvel
