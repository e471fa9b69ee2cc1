#pragma once

#include <QFrame>

#include <string>
#include <vector>

class QVBoxLayout;

namespace korvel {

class StyledLabel;

// The popover of a voice call's files ("companion-call-files"): 320 points wide, inset 16, its
// rows 10 apart on the leading edge: the title "Files for Voice Chat", where the files go
// (selectable, wrapped), a divider, then each file's name beside a document symbol, at most two
// lines each. Escape or a click outside closes it. Outside texts show as plain text. Main thread
// only.
class CompanionCallFilesPopover final : public QFrame {
    Q_OBJECT

public:
    static constexpr int fixedWidth = 320;

    explicit CompanionCallFilesPopover(QWidget* parent);

    // Shows these files and destination; rows are rebuilt only when the names change.
    void present(const std::vector<std::string>& names, const std::string& destination);

    StyledLabel* title() const { return title_; }
    StyledLabel* destination() const { return destination_; }
    // The names as their rows show them, in order.
    std::vector<std::string> shownNames() const { return names_; }

signals:
    void closed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void fitHeight();

    StyledLabel* title_;
    StyledLabel* destination_;
    QVBoxLayout* rows_;
    std::vector<std::string> names_;
    bool presented_ = false;
};

}  // namespace korvel
