#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace korvel {

// The content of the third-party notices window: a header with "Third-Party Notices" and "Done",
// a divider, then the packaged notices (resource "KORVEL_Third_Party_Notices_1.0.txt") as
// selectable monospaced text in a scroll view. The text starts as "Loading notices…" and is read
// on the next turn of the event loop after the view is first shown; a missing or unreadable
// file shows that the notices are unavailable. At least 760 × 620. Main thread only.
class KORVELThirdPartyNoticesView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 760;
    static constexpr int minimumHeight = 620;
    static constexpr const char* title = "Third-Party Notices";
    static constexpr const char* loadingText = "Loading notices…";
    static constexpr const char* resourceName = "KORVEL_Third_Party_Notices_1.0";

    // "The packaged notices are unavailable. Contact" + " " + the support contact + ".".
    static std::string unavailableText();
    // The packaged notices as UTF-8 text, or the unavailable text.
    static std::string loadNotices();

    explicit KORVELThirdPartyNoticesView(std::function<void()> close, QWidget* parent = nullptr);

    QString notices() const;
    QPushButton* doneButton() const { return done_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPushButton* done_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    bool loadStarted_ = false;
};

}  // namespace korvel
