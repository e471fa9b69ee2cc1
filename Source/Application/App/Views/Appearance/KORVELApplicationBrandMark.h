#pragma once

#include <QWidget>

#include "Views/Appearance/KORVELTypography.h"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace korvel {

// The application icon beside the product title and, on request, the codename line. Its fonts
// and title colour come from the nearest themed root and follow it. Main thread only.
class KORVELApplicationBrandMark final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* productTitle = "KORVEL Tessary";
    static constexpr const char* codename = "Tessary";

    KORVELApplicationBrandMark(double iconSize, KORVELTextStyle textStyle, bool showsCodename, bool showsIcon,
                               QWidget* parent = nullptr);

    QLabel* iconLabel() const { return icon_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* codenameLabel() const { return codename_; }
    int rowSpacing() const;
    int columnSpacing() const;

    // Re-reads theme and typography; the mark does so itself when its root changes it.
    void applyAppearance();

protected:
    void changeEvent(QEvent* event) override;

private:
    double iconSize_;
    KORVELTextStyle textStyle_;
    QHBoxLayout* row_;
    QVBoxLayout* column_;
    QLabel* icon_ = nullptr;
    QLabel* title_;
    QLabel* codename_ = nullptr;
    bool applying_ = false;
};

}  // namespace korvel
