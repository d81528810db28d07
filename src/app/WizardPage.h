#pragma once

#include "app/WizardContext.h"

#include <QDialog>
#include <QPoint>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

class QBoxLayout;
class QKeyEvent;
class QLabel;
class QProgressBar;
class QSettings;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace imagrex {

struct VolumeRecord;

inline constexpr const char* kCloseQuestion = "Do you want to Close Application ?";
inline constexpr const char* kStepNotAvailableMessage =
    "This step is not available in this version yet; choose another one or go back.";

QString applicationTitle();

// The one place of the wizard's window on the screen: every page of a
// wizard shows at the same size and position, so going Next and Back changes
// what the window shows, not where it stands or how large it is. The user's
// last size and position are kept in the settings between runs.
struct WizardPlace {
    // What every page fits in: no page can be made smaller.
    static QSize leastSize();
    // The size of a first run: every page shows whole, and the scan page's
    // file list shows all its columns beside a tree of useful width.
    static QSize defaultSize();

    QSize size = defaultSize();      // the window's size when it is not maximized
    std::optional<QPoint> position; // none: where the window manager puts it
    bool maximized = false;

    // From the settings; a size below the least grows to it, and a position
    // from which the window's top would stand off every screen is not used.
    void load(QSettings& settings);
    void save(QSettings& settings) const;
};

// What every wizard page shares: the application title, the banner, the
// Help menu, the buttons with their pictures and the question before the
// application closes. Pages are modeless windows whose parent is the page
// that opened them; all the pages of a wizard share one WizardPlace.
class WizardPage : public QDialog {
    Q_OBJECT
public:
    WizardPage(WizardContext& context, QWidget* opener, bool asksBeforeClosing);

    WizardContext& context() const { return m_context; }
    // The page that opened this one (null for the first page).
    QWidget* opener() const { return m_opener; }
    // The window place this page shares with the pages before and after it.
    WizardPlace& place() const { return *m_place; }
    // Shows the page at the wizard's place (larger only when its content
    // needs more room than the place gives).
    void showInPlace();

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
    // Back: the opener comes back at the wizard's place, and this page goes.
    void returnToOpener();
    // Forward: the new page is shown at the wizard's place and this one hidden.
    void handOver(QWidget* next);
    // Keeps the window's place and size as they stand, for the next page.
    void notePlace();
    // After a section of the page showed or hid: the content is laid out
    // again at once; the window keeps its size.
    void relayout();
    // The user's moves and resizes of the shown page become the wizard's place.
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    void stepNotAvailable();
    // Enter and Escape then neither press a button nor close the page (also
    // in its edit fields): pages where work runs or a choice is made.
    void swallowEnterAndEscape() { m_swallowKeys = true; }
    void keyPressEvent(QKeyEvent* event) override;

private:
    WizardContext& m_context;
    QWidget* m_opener;
    std::shared_ptr<WizardPlace> m_place;
    bool m_asksBeforeClosing;
    QVBoxLayout* m_content;
    bool m_swallowKeys = false;
};

} // namespace imagrex
