/*
 * Keeps the wizard's one window place and builds the frame shared by every page. WizardPlace reads
 * and writes the window's size, position and maximized state in QSettings, and every page takes
 * the same WizardPlace from the page that opened it. While a page is shown in its normal state,
 * its resize, move and state events write into that shared place. handOver and returnToOpener
 * record the place, then show the other page through showInPlace, which applies it. Each page gets
 * a banner above a content layout, and helper methods add rows of buttons to that layout; the
 * close box and Escape both lead to askToClose.
 */
#include "app/WizardPage.h"

#include "app/Artwork.h"
#include "app/CSysInfoAboutDlg.h"
#include "core/AppInfo.h"
#include "core/NumberText.h"
#include "core/VolumeRecord.h"
#include "core/UserDialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>


namespace imagrex {

namespace {

// The size every page fits in: the scan page's, the largest of them.
constexpr QSize kLeastSize(900, 600);
// A first run's size: the scan page's file list shows every column whole
// beside a tree of useful width, in a font whose average character is
// kReferenceCharWidth pixels wide; a wider font makes it wider.
constexpr QSize kDefaultSize(1120, 720);
constexpr int kReferenceCharWidth = 6;

const QString kSizeKey = QStringLiteral("window/size");
const QString kPositionKey = QStringLiteral("window/position");
const QString kMaximizedKey = QStringLiteral("window/maximized");

// A window of this size at this position shows the middle of its title on a screen.
bool titleOnScreen(const QPoint& position, const QSize& size) {
    // The point tested lies at the horizontal middle of the window, 8 pixels below its top edge: a
    // window at (100, 50) that is 1120 wide is tested at (660, 58). screenAt gives null when no
    // screen holds that point.
    return QGuiApplication::screenAt(position + QPoint(size.width() / 2, 8)) != nullptr;
}

} // namespace

QSize WizardPlace::leastSize() { return kLeastSize; }

QSize WizardPlace::defaultSize() {
    const int charWidth = QFontMetrics(QApplication::font()).averageCharWidth();
    // Only the width grows with the font. With an 8-pixel average character the size becomes 1120
    // * 8 / 6 = 1493 (integer division) by 720.
    if (charWidth <= kReferenceCharWidth) return kDefaultSize;
    return QSize(kDefaultSize.width() * charWidth / kReferenceCharWidth, kDefaultSize.height());
}

void WizardPlace::load(QSettings& settings) {
    const QSize saved = settings.value(kSizeKey).toSize();
    // A missing key gives an invalid QSize, so the size set so far is kept. A saved 800x500 grows
    // to 900x600.
    if (saved.isValid()) size = saved.expandedTo(leastSize());
    const QVariant at = settings.value(kPositionKey);
    // The old position is cleared first, so a missing key or a point off every screen leaves the
    // window manager to place the window. The size is loaded before this test, so the title check
    // uses the size the window will have.
    position.reset();
    if (at.isValid() && titleOnScreen(at.toPoint(), size)) position = at.toPoint();
    maximized = settings.value(kMaximizedKey, false).toBool();
}

void WizardPlace::save(QSettings& settings) const {
    settings.setValue(kSizeKey, size);
    // With no position the key is removed, so the next run's load leaves the position empty rather
    // than reading back an old one.
    if (position) settings.setValue(kPositionKey, *position);
    else settings.remove(kPositionKey);
    settings.setValue(kMaximizedKey, maximized);
}

QString applicationTitle() {
    // The title is passed with its length, so it is read by size and need not end with a null
    // byte.
    return QString::fromUtf8(kApplicationTitle.data(), qsizetype(kApplicationTitle.size()));
}

WizardPage::WizardPage(WizardContext& context, QWidget* opener, bool asksBeforeClosing)
    : QDialog(opener), m_context(context), m_opener(opener), m_asksBeforeClosing(asksBeforeClosing) {
    // Only a page opened by another WizardPage shares that page's place. A first page, or one
    // whose opener is null or some other widget, starts with a fresh place at the default size.
    auto* before = qobject_cast<WizardPage*>(opener);
    m_place = before ? before->m_place : std::make_shared<WizardPlace>();
    setWindowTitle(applicationTitle());
    setWindowIcon(artworkIcon("imagrex"));
    setSizeGripEnabled(false);
    // The outer layout has no margins, so the banner reaches the window's edges. Page content goes
    // into m_content, which keeps its own margins.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new BannerWidget(this));
    m_content = new QVBoxLayout;
    m_content->setContentsMargins(12, 10, 12, 10);
    m_content->setSpacing(8);
    outer->addLayout(m_content);
}

QPushButton* WizardPage::makeButton(const QString& text, const QString& artwork) {
    auto* button = new QPushButton(text, this);
    // An empty artwork name leaves the button without an icon.
    if (!artwork.isEmpty()) button->setIcon(artworkIcon(artwork));
    // Enter never presses a page's buttons by surprise.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QToolButton* WizardPage::makeHelpButton() {
    auto* button = new QToolButton(this);
    button->setText(tr("&Help"));
    button->setIcon(artworkIcon("help"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The menu opens on the first press; the button has no action of its own.
    button->setPopupMode(QToolButton::InstantPopup);
    button->setObjectName("helpButton");
    auto* menu = new QMenu(button);
    menu->addAction(QStringLiteral("Help"), this, &WizardPage::openHelpPage);
    menu->addAction(QStringLiteral("Software Homepage"), this, &WizardPage::openProductPage);
    menu->addAction(QStringLiteral("About"), this, &WizardPage::openAbout);
    button->setMenu(menu);
    return button;
}

QLabel* WizardPage::addVolumeLine(const VolumeRecord& volume) {
    auto* line = new QLabel(tr("Volume %1 (%2): %3 MB from sector %4")
                                .arg(QString::fromStdString(volume.volumeName), QString::fromStdString(volume.fileSystem),
                                     QString::number(leadingNumber(volume.sizeText)), QString::number(volume.startSector)),
                            this);
    line->setObjectName("chosenVolume");
    m_content->addWidget(line);
    return line;
}

WizardPage::PauseRow WizardPage::addPauseRow() {
    PauseRow row;
    auto* layout = new QHBoxLayout;
    row.bar = new QProgressBar(this);
    row.pause = makeButton(QStringLiteral("&Pause"), QStringLiteral("pause"));
    row.pause->setToolTip(QStringLiteral("Pause"));
    row.resume = makeButton(QStringLiteral("&Resume"), QStringLiteral("resume"));
    row.resume->setToolTip(QStringLiteral("Resume"));
    row.stop = makeButton(QStringLiteral("S&top"), QStringLiteral("stop"));
    row.stop->setToolTip(QStringLiteral("Stop"));
    // The stretch factor gives the bar all spare width, so the buttons keep their natural size.
    layout->addWidget(row.bar, 1);
    layout->addWidget(row.pause);
    layout->addWidget(row.resume);
    layout->addWidget(row.stop);
    m_content->addLayout(layout);
    return row;
}

WizardPage::ProgressRow WizardPage::addProgressRow(const QString& status) {
    ProgressRow row;
    auto* layout = new QHBoxLayout;
    row.bar = new QProgressBar(this);
    row.stop = makeButton(QStringLiteral("Stop"), QStringLiteral("stop"));
    layout->addWidget(row.bar, 1);
    layout->addWidget(row.stop);
    m_content->addLayout(layout);
    row.status = new QLabel(status, this);
    row.status->setObjectName("statusLine");
    row.status->setWordWrap(true);
    m_content->addWidget(row.status);
    return row;
}

WizardPage::NavigationRow WizardPage::addNavigationRow(bool withBack) {
    // back stays null when withBack is false, so callers must check it before use.
    NavigationRow row{nullptr, nullptr};
    auto* layout = new QHBoxLayout;
    layout->addWidget(makeHelpButton());
    layout->addStretch();
    if (withBack) {
        row.back = makeButton(QStringLiteral("&Back"), QStringLiteral("back"));
        layout->addWidget(row.back);
    }
    row.next = makeButton(QStringLiteral("&Next"), QStringLiteral("next"));
    // The arrow of Next stands after its caption.
    row.next->setLayoutDirection(Qt::RightToLeft);
    layout->addWidget(row.next);
    m_content->addLayout(layout);
    return row;
}

void WizardPage::openHelpPage() { m_context.dialogs.openUrl(std::string(kHowItWorksPage)); }

void WizardPage::openProductPage() { m_context.dialogs.openUrl(std::string(kProductPage)); }

void WizardPage::openAbout() {
    auto* about = new CSysInfoAboutDlg(m_context.dialogs, this);
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
}

void WizardPage::closeEvent(QCloseEvent* event) {
    // The close event is always ignored, so the close box never closes a page directly. A page
    // that does not ask before closing simply stays open.
    event->ignore();
    if (m_asksBeforeClosing) askToClose();
}

void WizardPage::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Return and Enter would otherwise press a default button, and Escape would reach reject.
    if (m_swallowKeys && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void WizardPage::reject() {
    // QDialog::reject is never called, so Escape never hides a page.
    if (m_asksBeforeClosing) askToClose();
}

void WizardPage::askToClose() {
    // A No answer returns and leaves every page as it was.
    if (!m_context.dialogs.askYesNo(kCloseQuestion, MessageIcon::Information)) return;
    m_context.dialogs.openUrl(std::string(kProductPage));
    m_context.dialogs.endApplication(0);
}

void WizardPage::showInPlace() {
    // The layout is activated first so that minimumSizeHint reflects the page's content.
    if (QLayout* layout = this->layout()) layout->activate();
    // One least size for every page, so that no page makes the window grow
    // or shrink when it comes.
    setMinimumSize(minimumSize().expandedTo(WizardPlace::leastSize()).expandedTo(minimumSizeHint()));
    WizardPlace& place = *m_place;
    // The shared place only grows here. If a page needs a minimum width of 950 and the place is
    // 900x600, the place becomes 950x600, and later pages keep that size.
    place.size = place.size.expandedTo(minimumSize());
    resize(place.size);
    // With no stored position the window manager chooses where the window goes.
    if (place.position) move(*place.position);
    if (place.maximized) showMaximized();
    else showNormal();
}

void WizardPage::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Only the normal state is recorded, so a maximized geometry never replaces the size the
    // window restores to.
    if (isVisible() && windowState() == Qt::WindowNoState) m_place->size = size();
}

void WizardPage::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    if (isVisible() && windowState() == Qt::WindowNoState) m_place->position = pos();
}

void WizardPage::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isVisible()) return;
    // A minimized page comes back as it was; a maximized one stays so on the next page.
    if (!(windowState() & Qt::WindowMinimized)) m_place->maximized = (windowState() & Qt::WindowMaximized) != 0;
}

void WizardPage::notePlace() {
    // Where the window stands now that its frame is known: the place a move
    // event gave while the window was being shown may lack the frame.
    if (isVisible() && windowState() == Qt::WindowNoState) {
        m_place->position = pos();
        m_place->size = size();
    }
}

void WizardPage::returnToOpener() {
    notePlace();
    // A page opener reapplies the shared place. Any other opener is only moved to this window's
    // position, and a null opener leaves nothing shown.
    if (auto* page = qobject_cast<WizardPage*>(m_opener)) {
        page->showInPlace();
    } else if (m_opener) {
        m_opener->move(pos());
        m_opener->show();
    }
    hide();
    // Going Back discards this page once control returns to the event loop. handOver only hides
    // the current page, so it stays alive to be returned to.
    deleteLater();
}

void WizardPage::handOver(QWidget* next) {
    notePlace();
    if (auto* page = qobject_cast<WizardPage*>(next)) {
        page->showInPlace();
    } else {
        // A widget that is not a page takes the position but not the size.
        next->move(pos());
        next->show();
    }
    hide();
}

void WizardPage::relayout() {
    // Hidden widgets leave the layout only once it is worked out again.
    layout()->invalidate();
    layout()->activate();
}

void WizardPage::stepNotAvailable() { m_context.dialogs.showMessage(kStepNotAvailableMessage); }

} // namespace imagrex
