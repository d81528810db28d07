/*
 * Builds the scan mode page and runs the flat disk image export on the page's worker thread. The
 * radio buttons and check boxes decide which options can be set, and choices() reads them into the
 * ScanChoices that Next passes to a new PopulateDriveDlg, whose scan starts right away. An export
 * runs exportDiskImage on m_worker. Its progress goes through QueuedProgress and the page's
 * GuiMailbox to the widgets, and it ends in exportEnded on the GUI thread. The stop button pauses
 * the copy through m_exportGate while it asks, and can stop it; while the worker runs, Back, Next
 * and Save Image do nothing.
 */
#include "app/DriveParsingModes.h"

#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "app/PopulateDriveDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include <filesystem>

namespace imagrex {

DriveParsingModes::DriveParsingModes(WizardContext& context, QWidget* opener, std::string imagePath,
                                     ImageKind imageKind)
    : WizardPage(context, opener, true), m_imagePath(std::move(imagePath)), m_imageKind(imageKind) {
    auto* driveRow = new QHBoxLayout;
    driveRow->addWidget(new QLabel(QStringLiteral("Currently Selected Drive :"), this));
    // A long path scrolls inside the field instead of widening the page.
    auto* drive = new QLineEdit(QString::fromStdString(m_imagePath), this);
    drive->setObjectName("selectedDrive");
    drive->setReadOnly(true);
    drive->setFrame(false);
    drive->setToolTip(drive->text());
    // The read-only field then looks like a label while still letting a long path scroll.
    drive->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    // Shows the beginning of the path rather than its end.
    drive->setCursorPosition(0);
    driveRow->addWidget(drive, 1);
    content()->addLayout(driveRow);

    auto* exportBox = new QGroupBox(tr("Disk image"), this);
    auto* exportRow = new QHBoxLayout(exportBox);
    m_saveDiskImage = new QCheckBox(QStringLiteral("Save &Disk Image"), exportBox);
    m_saveDiskImage->setToolTip(tr("Write the whole virtual disk out as a flat image file."));
    m_outputField = new QLineEdit(exportBox);
    m_outputField->setReadOnly(true);
    m_outputField->setMinimumWidth(260);
    m_saveImage = makeButton(QStringLiteral("Save &Image"), QStringLiteral("save"));
    exportRow->addWidget(m_saveDiskImage);
    exportRow->addWidget(m_outputField, 1);
    exportRow->addWidget(m_saveImage);
    content()->addWidget(exportBox);

    auto* modeBox = new QGroupBox(tr("Scan mode"), this);
    auto* grid = new QGridLayout(modeBox);
    m_standard = new QRadioButton(QStringLiteral("&Standard Scan"), modeBox);
    m_standard->setToolTip(tr("Read the volumes from the disk's partition tables."));
    m_gpt = new QCheckBox(QStringLiteral("&GPT format"), modeBox);
    auto* gptNote = new QLabel(QStringLiteral("* Check If Partition type is GPT"), modeBox);
    m_advanced = new QRadioButton(QStringLiteral("&Advance Scan"), modeBox);
    m_advanced->setToolTip(tr("Search every sector of the disk for volumes (for damaged or missing tables)."));
    m_doNotSkip = new QCheckBox(QStringLiteral("Do not S&kip Volume Size While Parsing in Advance  Scan "), modeBox);
    m_custom = new QCheckBox(QStringLiteral("&Custom Setting:"), modeBox);
    m_startLabel = new QLabel(QStringLiteral("S&tarting Sector:"), modeBox);
    m_endLabel = new QLabel(QStringLiteral("&Ending Sector:"), modeBox);
    // Accepts digits only, at most 19 of them; an empty field is also accepted.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,19}")), this);
    m_startEdit = new QLineEdit(QStringLiteral("0"), modeBox);
    m_endEdit = new QLineEdit(QStringLiteral("0"), modeBox);
    for (QLineEdit* edit : {m_startEdit, m_endEdit}) {
        edit->setValidator(digits);
        edit->setMaximumWidth(180);
    }
    m_startLabel->setBuddy(m_startEdit);
    m_endLabel->setBuddy(m_endEdit);
    // Makes the two scan modes exclusive, so exactly one of them stays checked.
    auto* group = new QButtonGroup(this);
    group->addButton(m_standard);
    group->addButton(m_advanced);
    grid->addWidget(m_standard, 0, 0, 1, 3);
    grid->addWidget(m_gpt, 1, 1);
    grid->addWidget(gptNote, 1, 2);
    grid->addWidget(m_advanced, 2, 0, 1, 3);
    grid->addWidget(m_doNotSkip, 3, 1, 1, 2);
    grid->addWidget(m_custom, 4, 1, 1, 2);
    grid->addWidget(m_startLabel, 5, 1);
    grid->addWidget(m_startEdit, 5, 2);
    grid->addWidget(m_endLabel, 6, 1);
    grid->addWidget(m_endEdit, 6, 2);
    grid->setColumnMinimumWidth(0, 16);
    grid->setColumnStretch(2, 1);
    content()->addWidget(modeBox);

    ProgressRow progress = addProgressRow(QString::fromLatin1(kScanModeStatus));
    m_progress = progress.bar;
    m_stop = progress.stop;
    m_status = progress.status;
    content()->addStretch();

    NavigationRow navigation = addNavigationRow();
    m_back = navigation.back;
    m_nextButton = navigation.next;

    // Progress path: the worker calls QueuedProgress, which posts into the mailbox; the mailbox
    // then runs the WidgetProgress calls on the GUI thread. The mailbox is a child of the page and
    // goes with it.
    m_widgetProgress = std::make_unique<WidgetProgress>(m_progress, m_status);
    m_mailbox = new GuiMailbox(this);
    m_queuedProgress = std::make_unique<QueuedProgress>(*m_mailbox, *m_widgetProgress);

    connect(m_standard, &QRadioButton::clicked, this, &DriveParsingModes::standardChosen);
    connect(m_advanced, &QRadioButton::clicked, this, &DriveParsingModes::advancedChosen);
    connect(m_custom, &QCheckBox::toggled, this, &DriveParsingModes::customToggled);
    // Save Image can be pressed only while the box is checked.
    connect(m_saveDiskImage, &QCheckBox::toggled, m_saveImage, &QPushButton::setEnabled);
    connect(m_saveImage, &QPushButton::clicked, this, &DriveParsingModes::saveImage);
    connect(m_stop, &QPushButton::clicked, this, &DriveParsingModes::stopExport);
    connect(m_nextButton, &QPushButton::clicked, this, &DriveParsingModes::goNext);
    connect(m_back, &QPushButton::clicked, this, &DriveParsingModes::goBack);

    m_progress->hide();
    m_stop->hide();
    m_saveImage->setEnabled(false);
    // Initial state: the custom sector fields are off and Standard Scan is chosen, which also
    // disables the advanced-only options.
    customToggled(false);
    standardChosen();
}

DriveParsingModes::~DriveParsingModes() {
    // A page closed while it exports stops the export; the partial file goes with it.
    m_exportGate.requestStop();
    // Resuming lets a copy held at a paused gate go on and see the stop, so that join can return.
    m_exportGate.resume();
    m_worker.join();
}

void DriveParsingModes::standardChosen() {
    m_standard->setChecked(true);
    m_doNotSkip->setEnabled(false);
    m_custom->setEnabled(false);
    // Unchecking emits toggled, which disables the sector fields again.
    if (m_custom->isChecked()) m_custom->setChecked(false); // runs customToggled
}

void DriveParsingModes::advancedChosen() {
    m_advanced->setChecked(true);
    m_doNotSkip->setEnabled(true);
    m_custom->setEnabled(true);
}

void DriveParsingModes::customToggled(bool on) {
    for (QWidget* widget : {static_cast<QWidget*>(m_startLabel), static_cast<QWidget*>(m_startEdit),
                            static_cast<QWidget*>(m_endLabel), static_cast<QWidget*>(m_endEdit)})
        widget->setEnabled(on);
}

ScanChoices DriveParsingModes::choices() const {
    // The first argument is true for Advance Scan, which is the only other mode.
    return makeScanChoices(!m_standard->isChecked(), m_gpt->isChecked(), m_doNotSkip->isChecked(),
                           m_custom->isChecked(), m_startEdit->text().toStdString(), m_endEdit->text().toStdString());
}

void DriveParsingModes::saveImage() {
    if (m_worker.running()) return;
    UserDialogs& dialogs = context().dialogs;
    dialogs.showMessage(kSufficientSpaceReminder);
    std::string folder = dialogs.chooseFolder(kChooseFolderTitle);
    // An empty folder means the user cancelled, so nothing is started and the field is left as it
    // was.
    if (folder.empty()) return;
    m_outputPath = exportOutputPath(folder, m_imagePath);
    m_outputField->setText(QString::fromStdString(m_outputPath));

    setExportRunning(true);
    // Clears a stop left over from an earlier export, so it does not end this one at once.
    m_exportGate.clearStop();
    WizardState* state = &context().state;
    // The lambda gets its own copies of these values, so later changes to the page's fields on the
    // GUI thread do not reach the running export.
    ImageKind kind = m_imageKind;
    std::string imagePath = m_imagePath;
    std::string outputPath = m_outputPath;
    m_exportInProgress = true;
    m_worker.start([this, state, kind, imagePath, outputPath] {
        ExportOutcome outcome =
            exportDiskImage(*state, kind, imagePath, outputPath, ExportOptions{}, *m_queuedProgress, m_exportGate);
        // Pending progress is flushed before the end is posted; the mailbox runs calls in the
        // order they were posted, so the last update arrives before exportEnded.
        m_queuedProgress->flush();
        m_mailbox->post([this, outcome] { exportEnded(outcome); });
    });
}

void DriveParsingModes::setExportRunning(bool running) {
    m_back->setEnabled(!running);
    m_nextButton->setEnabled(!running);
    // After an export, Save Image comes back only if Save Disk Image is still checked.
    m_saveImage->setEnabled(!running && m_saveDiskImage->isChecked());
    m_saveDiskImage->setEnabled(!running);
    m_progress->setVisible(running);
    m_stop->setVisible(running);
    m_stop->setEnabled(running);
    if (running) m_progress->setValue(0);
    else relayout(); // the room the progress row took goes back to the page
}

void DriveParsingModes::exportEnded(const ExportOutcome& outcome) {
    // The worker posts this just before its function returns, so the join only waits for that
    // thread to finish.
    m_worker.join();
    m_exportInProgress = false;
    setExportRunning(false);
    if (outcome.result == ExportResult::Saved) m_savedPath = m_outputPath;
    else {
        // The file named in the field is gone: show the last one saved, while it is there.
        std::error_code error;
        // For example, when a second export fails, the field goes back to the first export's file
        // if that file still exists, and to empty otherwise.
        if (!m_savedPath.empty() && !std::filesystem::exists(m_savedPath, error)) m_savedPath.clear();
        m_outputPath = m_savedPath;
        m_outputField->setText(QString::fromStdString(m_outputPath));
    }
    if (!outcome.status.empty()) m_status->setText(QString::fromStdString(outcome.status));
    if (!outcome.message.empty()) context().dialogs.showMessage(exportMessageText(outcome));
    // The result is passed on as the int value of ExportResult.
    emit exportFinished(static_cast<int>(outcome.result));
}

void DriveParsingModes::stopExport() {
    if (!m_worker.running()) return;
    // The copy waits while the question is open: No goes on from where it
    // was, Yes ends it without writing on meanwhile.
    m_exportGate.pause();
    // The gate stays paused while the question is open. Only Yes requests the stop, and resume is
    // called in both cases.
    if (context().dialogs.askYesNo(kStopQuestion, MessageIcon::Question)) m_exportGate.requestStop();
    m_exportGate.resume();
}

void DriveParsingModes::goNext() {
    if (m_worker.running()) return;
    // The new page has this page as its opener. m_next is a QPointer, so nextPage() gives null
    // once that page is deleted.
    auto* next = new PopulateDriveDlg(context(), this, m_imagePath, m_imageKind, choices());
    m_next = next;
    handOver(next);
    next->startScan();
}

void DriveParsingModes::goBack() {
    if (m_worker.running()) return;
    returnToOpener();
}

PopulateDriveDlg* DriveParsingModes::nextPage() const { return m_next.data(); }

} // namespace imagrex
