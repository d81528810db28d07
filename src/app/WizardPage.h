#pragma once

#include "app/WizardContext.h"

#include <QDialog>
#include <QString>

class QBoxLayout;
class QKeyEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace imagrex {

struct VolumeRecord;

inline constexpr const char* kCloseQuestion = "Do you want to Close Application ?";
inline constexpr const char* kStepNotAvailableMessage =
    "This step is not available in this version yet; choose another one or go back.";

QString applicationTitle();

// What every wizard page shares: the application title, the banner, the
// Help menu, the buttons with their pictures and the question before the
// application closes. Pages are modeless windows whose parent is the page
// that opened them.
class WizardPage : public QDialog {
    Q_OBJECT
public:
    WizardPage(WizardContext& context, QWidget* opener, bool asksBeforeClosing);

    WizardContext& context() const { return m_context; }
    // The page that opened this one (null for the first page).
    QWidget* opener() const { return m_opener; }

    // Help menu entries, also reachable from tests.
    void openHelpPage();
    void openProductPage();
    void openAbout();

protected:
    // The area below the banner that the page fills.
    QVBoxLayout* content() const { return m_content; }
    QPushButton* makeButton(const QString& text, const QString& artwork = {});
    QToolButton* makeHelpButton();
    // A line naming the chosen volume: its row, file system, size and start.
    QLabel* addVolumeLine(const VolumeRecord& volume);
    // The progress bar with Pause, Resume and Stop beside it.
    struct PauseRow {
        QProgressBar* bar;
        QPushButton* pause;
        QPushButton* resume;
        QPushButton* stop;
    };
    PauseRow addPauseRow();
    // The progress bar with its Stop button, and the status line below them.
    struct ProgressRow {
        QProgressBar* bar;
        QPushButton* stop;
        QLabel* status;
    };
    ProgressRow addProgressRow(const QString& status = {});
    // The bottom row: Help at the left, Back (when the page has one) and Next at the right.
    struct NavigationRow {
        QPushButton* back;
        QPushButton* next;
    };
    NavigationRow addNavigationRow(bool withBack = true);
    // Close box and Escape: asks before the application ends.
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    // Asks the close question; Yes opens the product page and ends the application.
    void askToClose();
    // Back: the opener comes back as it was left (at its own size), where
    // this page stands, and this page goes.
    void returnToOpener();
    // Forward: the new page is shown where this one stands, at its size when
    // the new page fits in it, and this one hidden.
    void handOver(QWidget* next);
    // After a section of the page hid: the page keeps its width (or the least
    // it needs) and takes the height its content asks for, so no blank band
    // stays where the section was.
    void fitHeightToContent();
    void stepNotAvailable();
    // Enter and Escape then neither press a button nor close the page (also
    // in its edit fields): pages where work runs or a choice is made.
    void swallowEnterAndEscape() { m_swallowKeys = true; }
    void keyPressEvent(QKeyEvent* event) override;

private:
    WizardContext& m_context;
    QWidget* m_opener;
    bool m_asksBeforeClosing;
    QVBoxLayout* m_content;
    bool m_swallowKeys = false;
};

} // namespace imagrex
