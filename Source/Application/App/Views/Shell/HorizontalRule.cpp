/*
 * Builds a parent-owned line; its plain shadow draws in the foreground role, here Mid.
 */
#include "Views/Shell/HorizontalRule.h"

namespace korvel {

QFrame* horizontalRule(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

}  // namespace korvel
