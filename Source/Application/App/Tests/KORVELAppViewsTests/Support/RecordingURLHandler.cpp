/*
 * Takes over https addresses from QDesktopServices, which calls open by its name, so it must
 * remain a slot.
 */
#include "Support/RecordingURLHandler.h"

#include <QDesktopServices>

namespace korvel {

RecordingURLHandler::RecordingURLHandler() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }

RecordingURLHandler::~RecordingURLHandler() { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

void RecordingURLHandler::open(const QUrl& url) { opened.push_back(url.toString()); }

}  // namespace korvel
