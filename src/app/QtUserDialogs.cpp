/*
 * Shows the application's messages, questions and file and folder choices as Qt dialogs, each
 * opened over whichever window is active. It also passes URLs to the desktop and sends the exit
 * request to the Qt event loop. Every message box gets the same title, taken from the application
 * title, and the icon enum is mapped to Qt's icons. Pipe-separated file filters are turned into
 * Qt's filter syntax before the open-file dialog sees them.
 */
#include "app/QtUserDialogs.h"

#include "core/AppInfo.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace imagrex {

namespace {

// The title is built from the data pointer and size of kApplicationTitle, so it does not depend on
// a terminating null.
QString title() { return QString::fromUtf8(kApplicationTitle.data(), qsizetype(kApplicationTitle.size())); }

// Error maps to Qt's Critical icon. NoIcon, and any value outside the listed cases, gives no icon.
QMessageBox::Icon boxIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Warning: return QMessageBox::Warning;
    case MessageIcon::Error: return QMessageBox::Critical;
    case MessageIcon::Question: return QMessageBox::Question;
    case MessageIcon::NoIcon: break;
    }
    return QMessageBox::NoIcon;
}

// With no active window this is null, and the dialog opens as a top-level window.
QWidget* dialogParent() { return QApplication::activeWindow(); }

} // namespace

void QtUserDialogs::showMessage(const std::string& text, MessageIcon icon) {
    QMessageBox box(boxIcon(icon), title(), QString::fromStdString(text), QMessageBox::Ok, dialogParent());
    box.exec();
}

// Returns true only when the added action button closed the box. Pressing Ok or closing the box
// any other way gives false.
bool QtUserDialogs::showMessageOffering(const std::string& text, const std::string& action, MessageIcon icon) {
    QMessageBox box(boxIcon(icon), title(), QString::fromStdString(text), QMessageBox::Ok, dialogParent());
    QPushButton* offered = box.addButton(QString::fromStdString(action), QMessageBox::ActionRole);
    // Ok is the default, so pressing Enter dismisses the box without taking the offered action.
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() == offered;
}

bool QtUserDialogs::askYesNo(const std::string& text, MessageIcon icon) {
    QMessageBox box(boxIcon(icon), title(), QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No,
                    dialogParent());
    // No is the default, so Enter alone answers no, and any close other than Yes returns false.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::string QtUserDialogs::chooseFolder(const std::string& title) {
    // Qt returns an empty string when the user cancels, so an empty result means no folder was
    // chosen.
    return QFileDialog::getExistingDirectory(dialogParent(), QString::fromStdString(title)).toStdString();
}

QString qtFileFilter(const std::string& filter) {
    const QString text = QString::fromStdString(filter);
    if (!text.contains(QLatin1Char('|'))) return text;
    // Splitting drops empty parts, so the trailing "||" adds nothing: "Text|*.txt;*.log||" becomes
    // ["Text", "*.txt;*.log"].
    const QStringList parts = text.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList filters;
    // Parts are read in pairs, and semicolons in a pattern become spaces, so the example gives
    // "Text (*.txt *.log)". A final description with no pattern after it is dropped by the i + 1
    // bound.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        filters << QStringLiteral("%1 (%2)").arg(parts[i], QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')));
    return filters.join(QStringLiteral(";;"));
}

std::string QtUserDialogs::chooseFile(const std::string& title, const std::string& filter) {
    // A "description|pattern" filter shows its description as given, without
    // the pattern Qt would add to it.
    const QFileDialog::Options options =
        filter.find('|') != std::string::npos ? QFileDialog::HideNameFilterDetails : QFileDialog::Options();
    return QFileDialog::getOpenFileName(dialogParent(), QString::fromStdString(title), QString(), qtFileFilter(filter),
                                        nullptr, options)
        .toStdString();
}

std::string QtUserDialogs::chooseSaveFile(const std::string& title) {
    // Qt's own dialog is used instead of the platform one, with no filter and no starting folder.
    return QFileDialog::getSaveFileName(dialogParent(), QString::fromStdString(title), QString(), QString(), nullptr,
                                        QFileDialog::DontUseNativeDialog)
        .toStdString();
}

void QtUserDialogs::openUrl(const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

// Ends the Qt event loop, whose exec call then returns exitCode.
void QtUserDialogs::endApplication(int exitCode) { QCoreApplication::exit(exitCode); }

} // namespace imagrex
