#include "app/WizardPage.h"

#include "app/Artwork.h"
#include "app/CSysInfoAboutDlg.h"
#include "core/AppInfo.h"
#include "core/NumberText.h"
#include "core/VolumeRecord.h"
#include "core/UserDialogs.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace imagrex {

namespace {

// Puts window where model stands, at model's size or the least window needs,
// so that going on to the next page does not move the wizard on the screen.
void takePlaceOf(QWidget* window, const QWidget* model) {
    if (QLayout* layout = window->layout()) layout->activate();
    QSize size = model->size().expandedTo(window->minimumSizeHint()).expandedTo(window->minimumSize());
    window->resize(size.boundedTo(window->maximumSize()));
    window->move(model->pos());
}

} // namespace

QString applicationTitle() {
    return QString::fromUtf8(kApplicationTitle.data(), qsizetype(kApplicationTitle.size()));
}

WizardPage::WizardPage(WizardContext& context, QWidget* opener, bool asksBeforeClosing)
    : QDialog(opener), m_context(context), m_opener(opener), m_asksBeforeClosing(asksBeforeClosing) {
    setWindowTitle(applicationTitle());
    setWindowIcon(artworkIcon("imagrex"));
    setSizeGripEnabled(false);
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
    event->ignore();
    if (m_asksBeforeClosing) askToClose();
}

void WizardPage::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (m_swallowKeys && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void WizardPage::reject() {
    if (m_asksBeforeClosing) askToClose();
}

void WizardPage::askToClose() {
    if (!m_context.dialogs.askYesNo(kCloseQuestion, MessageIcon::Information)) return;
    m_context.dialogs.openUrl(std::string(kProductPage));
    m_context.dialogs.endApplication(0);
}

void WizardPage::returnToOpener() {
    if (m_opener) {
        m_opener->move(pos());
        m_opener->show();
    }
    hide();
    deleteLater();
}

void WizardPage::handOver(QWidget* next) {
    takePlaceOf(next, this);
    next->show();
    hide();
}

void WizardPage::fitHeightToContent() {
    // Hidden widgets leave the layout only once it is worked out again.
    layout()->invalidate();
    layout()->activate();
    int width = std::max(this->width(), minimumSizeHint().width());
    int height = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    resize(width, std::max(height, minimumSizeHint().height()));
}

void WizardPage::stepNotAvailable() { m_context.dialogs.showMessage(kStepNotAvailableMessage); }

} // namespace imagrex
