#pragma once

#include <QAbstractButton>
#include <QString>
#include <QTabBar>
#include <QWidget>

#include <string>
#include <vector>

namespace korvel::test {

// The text a button or tab shows for `text`: "&&" as "&", a lone "&" (a mnemonic mark) dropped.
inline QString shownText(const QString& text) {
    QString shown;
    for (qsizetype index = 0; index < text.size(); ++index) {
        if (text[index] == QLatin1Char('&')) {
            if (index + 1 < text.size() && text[index + 1] == QLatin1Char('&')) {
                shown += QLatin1Char('&');
                ++index;
            }
            continue;
        }
        shown += text[index];
    }
    return shown;
}

// Whether `text` holds a lone "&" (one not doubled), which Qt takes as a mnemonic mark.
inline bool marksMnemonic(const QString& text) {
    for (qsizetype index = 0; index < text.size(); ++index) {
        if (text[index] != QLatin1Char('&')) continue;
        if (index + 1 < text.size() && text[index + 1] == QLatin1Char('&')) {
            ++index;
            continue;
        }
        return true;
    }
    return false;
}

// Every button and tab title under `root` whose text marks a mnemonic (and so loses its "&" or
// underlines the letter after it), as "object name: text". Our texts never mark one.
inline std::vector<std::string> mnemonicTexts(const QWidget& root) {
    std::vector<std::string> found;
    const auto check = [&](const QString& name, const QString& text) {
        if (marksMnemonic(text)) {
            found.push_back((name + QStringLiteral(": ") + text).toStdString());
        }
    };
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>()) check(button->objectName(), button->text());
    for (const QTabBar* bar : root.findChildren<QTabBar*>()) {
        for (int index = 0; index < bar->count(); ++index) check(bar->objectName(), bar->tabText(index));
    }
    return found;
}

}  // namespace korvel::test
