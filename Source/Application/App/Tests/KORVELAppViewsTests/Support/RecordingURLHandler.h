#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <vector>

namespace korvel {

// Stands in for the desktop's browser while it lives: keeps every https address it was asked to open.
class RecordingURLHandler final : public QObject {
    Q_OBJECT

public:
    RecordingURLHandler();
    ~RecordingURLHandler() override;

    std::vector<QString> opened;

public slots:
    void open(const QUrl& url);
};

}  // namespace korvel
