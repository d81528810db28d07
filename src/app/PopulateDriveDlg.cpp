/*
 * Lists the volumes of a disk image: a table of found volumes with controls below it to correct
 * the chosen one, and a scan that startScan runs on a PageWorker thread. The worker reports
 * progress through QueuedProgress and, in the advanced mode, each volume through QueuedVolumeSink;
 * both post to the page's GuiMailbox, so the table and labels are only touched on the GUI thread.
 * When the scan ends the worker posts a ScanOutcome whose handler joins the worker, may store the
 * reader in the wizard state and calls scanEnded. m_scanInProgress blocks Filter, Add Custom, Next
 * and Back until that handler has run. m_list holds the rows, showRows rebuilds the table from
 * them, and goNext asks m_list whether to stay, open raw recovery or open the recovery mode page.
 */
#include "app/PopulateDriveDlg.h"

#include "app/ParceModeNtfsDlg.h"
#include "app/RawRecoveryDialog.h"
#include "app/SectorSpinBox.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"
#include "volumes/Partition.h"
#include "volumes/VolumeListRules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace imagrex {

namespace {

constexpr const char* kFinishedStatus = "Finished Scanning.";
constexpr const char* kScannedStatus = "Scanned Partitions";

// Volumes found on the worker, handed to the page on the GUI thread.
class QueuedVolumeSink final : public VolumeSink {
public:
    // volumeFound runs on the worker; the posted call captures copies of the callback and of the
    // record, so nothing it uses belongs to the worker once it returns.
    QueuedVolumeSink(GuiMailbox& mailbox, std::function<void(const VolumeRecord&)> deliver)
        : m_mailbox(mailbox), m_deliver(std::move(deliver)) {}
    void volumeFound(const VolumeRecord& volume) override {
        m_mailbox.post([deliver = m_deliver, volume] { deliver(volume); });
    }

private:
    GuiMailbox& m_mailbox;
    std::function<void(const VolumeRecord&)> m_deliver;
};

// error is an errno-style code, turned into text by std::strerror.
std::string readFailureText(std::int32_t error) {
    return "The disk could not be read past a certain sector (" + std::string(std::strerror(error)) +
           "); the volumes found before it are listed.";
}

// The five columns follow the header order; the label column is the last one, so the width loop
// below skips it and the stretching last section sizes it.
constexpr int kColumns = 5;
constexpr int kLabelColumn = 4;

} // namespace

// What the worker hands the page when the scan has ended.
struct PopulateDriveDlg::ScanOutcome {
    bool opened = true;       // false: the image could not be opened (openFailure says why)
    std::string openFailure;
    std::uint64_t totalSectors = 0;
    VolumeScanResult result;  // the table scan's volumes come with their labels
    std::vector<std::string> labels; // the sector scan's, per record, read after it
};

PopulateDriveDlg::PopulateDriveDlg(WizardContext& context, QWidget* opener, std::string imagePath,
                                   ImageKind imageKind, const ScanChoices& choices)
    : WizardPage(context, opener, true), m_imagePath(std::move(imagePath)), m_imageKind(imageKind),
      m_choices(choices), m_list(choices.partitionScanMode) {
    m_table = new QTableWidget(0, kColumns, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Volume"), QStringLiteral("File System"),
                                        QStringLiteral("Volume Size"), QStringLiteral("Start Sector"),
                                        QStringLiteral("Label")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setShowGrid(true);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_table->horizontalHeader()->setStretchLastSection(true);
    for (int column = 0; column < kLabelColumn; ++column) m_table->setColumnWidth(column, 110);
    m_table->setMinimumHeight(160);
    m_table->setMinimumWidth(520);
    content()->addWidget(m_table, 1);

    auto* listButtons = new QHBoxLayout;
    m_filter = makeButton(QStringLiteral("&Filter Entries"));
    m_filter->setToolTip(QStringLiteral("Filter volume entries."));
    m_addCustom = makeButton(QStringLiteral("Add Custom &Volume"));
    m_addCustom->setToolTip(QStringLiteral("Add Custom Volume entry."));
    listButtons->addWidget(m_filter);
    listButtons->addWidget(m_addCustom);
    listButtons->addStretch();
    content()->addLayout(listButtons);

    auto* customBox = new QGroupBox(this);
    auto* grid = new QGridLayout(customBox);
    m_custom = new QCheckBox(QStringLiteral("&Custom Settings For Selected Volume "), customBox);
    m_selectedCaption = new QLabel(QStringLiteral("Selected Volume :"), customBox);
    m_selectedVolume = new QLabel(customBox);
    m_startLabel = new QLabel(QStringLiteral("S&tart Sector:"), customBox);
    m_start = new SectorSpinBox(customBox);
    m_endLabel = new QLabel(QStringLiteral("&End Sector :"), customBox);
    m_end = new SectorSpinBox(customBox);
    m_treatLabel = new QLabel(QStringLiteral("T&reat file system as:"), customBox);
    m_treatAs = new QComboBox(customBox);
    std::vector<std::string> entries = treatFileSystemEntries();
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) m_treatAs->addItem(QString::fromStdString(entry));
    // No entry is current at first; chosenTreatEntry returns nothing while the index is -1. The
    // entries are listed in sorted order.
    m_treatAs->setCurrentIndex(-1);
    m_startLabel->setBuddy(m_start);
    m_endLabel->setBuddy(m_end);
    m_treatLabel->setBuddy(m_treatAs);
    m_treatHint = new QLabel(QString::fromLatin1(kTreatAsHint), customBox);
    m_treatHint->setObjectName("treatAsHint");
    m_treatHint->setWordWrap(true);
    grid->addWidget(m_custom, 0, 0, 1, 4);
    grid->addWidget(m_selectedCaption, 1, 0);
    grid->addWidget(m_selectedVolume, 1, 1);
    grid->addWidget(m_treatLabel, 1, 2);
    grid->addWidget(m_treatAs, 1, 3);
    grid->addWidget(m_startLabel, 2, 0);
    grid->addWidget(m_start, 2, 1);
    grid->addWidget(m_endLabel, 2, 2);
    grid->addWidget(m_end, 2, 3);
    grid->addWidget(m_treatHint, 3, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    content()->addWidget(customBox);

    ProgressRow progress = addProgressRow();
    m_progress = progress.bar;
    m_stop = progress.stop;
    m_status = progress.status;

    NavigationRow navigation = addNavigationRow();
    m_back = navigation.back;
    m_nextButton = navigation.next;

    // WidgetProgress writes the bar and status line directly; QueuedProgress wraps it for the
    // worker. The mailbox is made before the two sinks that keep a reference to it, and as the
    // page's child it drops calls still queued when the page goes.
    m_widgetProgress = std::make_unique<WidgetProgress>(m_progress, m_status);
    m_mailbox = new GuiMailbox(this);
    m_queuedProgress = std::make_unique<QueuedProgress>(*m_mailbox, *m_widgetProgress);
    m_queuedVolumes = std::make_unique<QueuedVolumeSink>(*m_mailbox, [this](const VolumeRecord& v) { volumeFound(v); });

    // The chosen row is the selected one; moving the current row (arrow keys,
    // Home, End, Page Up/Down, with or without Ctrl) selects it, so the
    // keyboard and the mouse choose alike.
    connect(m_table, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow, int) {
        // The previousRow check skips repeats; selecting the row raises itemSelectionChanged,
        // which reaches showRow through rowSelected.
        if (row >= 0 && row != previousRow) m_table->selectRow(row);
    });
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &PopulateDriveDlg::rowSelected);
    m_table->installEventFilter(this);
    // A click on the row already chosen fills the controls again.
    connect(m_table, &QTableWidget::cellClicked, this, [this](int row, int) { showRow(row); });
    connect(m_custom, &QCheckBox::toggled, this, &PopulateDriveDlg::customToggled);
    connect(m_filter, &QPushButton::clicked, this, &PopulateDriveDlg::filterEntries);
    connect(m_addCustom, &QPushButton::clicked, this, &PopulateDriveDlg::addCustomVolume);
    connect(m_stop, &QPushButton::clicked, this, &PopulateDriveDlg::stopScan);
    connect(m_back, &QPushButton::clicked, this, &PopulateDriveDlg::goBack);
    connect(m_nextButton, &QPushButton::clicked, this, &PopulateDriveDlg::goNext);

    // Custom settings wait for rows to exist and Add Custom for the scan to end;
    // customToggled(false) disables the editing controls.
    m_custom->setEnabled(false);
    m_addCustom->setEnabled(false);
    customToggled(false);
}

// Asks the running scan to stop, then joins here, in the body, so the worker has ended before
// m_partition and the sinks it uses are destroyed with the members.
PopulateDriveDlg::~PopulateDriveDlg() {
    if (m_partition) m_partition->stopRequested = true;
    m_worker.join();
}

void PopulateDriveDlg::startScan() {
    WizardState& state = context().state;
    // Mode 2 is the advanced one here: volumes reach the table as they are found and their labels
    // are read afterwards.
    const bool advanced = m_choices.partitionScanMode == 2;
    if (advanced) m_addCustom->setEnabled(false);
    else m_addCustom->hide();
    // The image page's reader when it is open on this image; else a fresh
    // one, opened on the worker.
    std::shared_ptr<readWriteInterface> reader = state.imageReader;
    bool mustOpen = true;
    // Only when the image page is the source is the shared reader checked: it is reused (not
    // reopened) when open on this same path, else a fresh one is made. With any other source the
    // state's reader is taken as it is and still opened on the worker.
    if (state.imageSourcePage == kImagePageNumber) {
        if (reader && state.imageReaderPath == m_imagePath) mustOpen = false;
        else reader = makeImageReader(m_imageKind, ImageOpenOptions{state.allowedNamedFiles});
    }
    // With no reader there is nothing to scan; scanNotRun leaves the page usable.
    if (!reader) {
        context().dialogs.showMessage(kVolumeInformationLostMessage);
        scanNotRun();
        return;
    }
    // The volume sink is passed only in the advanced mode, matching the streaming described above.
    m_partition = std::make_unique<Partition>(*m_queuedProgress, advanced ? m_queuedVolumes.get() : nullptr);
    m_list.clear();
    showRows();
    m_nextButton->setEnabled(false);
    m_back->setEnabled(false);
    m_filter->setEnabled(false);
    m_progress->show();
    m_stop->show();
    m_stop->setEnabled(true);
    // Outside the advanced mode the bar uses a fixed 0 to 1000 range; scanEnded sets it to 1000 at
    // the end.
    if (!advanced) m_widgetProgress->setRange(0, 1000);

    // Plain locals are captured by value so the worker does not read the page's members; the
    // shared_ptr copy keeps the reader alive on the worker even if the state lets go of it.
    Partition* partition = m_partition.get();
    const VolumeScanOptions options = scanOptionsFor(m_choices);
    const std::string path = m_imagePath;
    GuiMailbox* mailbox = m_mailbox;
    m_scanInProgress = true;
    m_worker.start([this, mailbox, partition, options, path, reader, mustOpen] {
        auto outcome = std::make_shared<ScanOutcome>();
        // The image is opened on the worker only when the reader is not already open on it; a
        // failure is recorded in the outcome, not shown from this thread.
        if (mustOpen && !reader->open(path)) {
            outcome->opened = false;
            outcome->openFailure = openFailureText(reader->message(), reader->systemError());
        } else {
            // Integer division drops any partial sector at the end of the image.
            outcome->totalSectors = reader->diskBytes() / kSectorSize;
            outcome->result = runVolumeScan(*partition, *reader, outcome->totalSectors, options);
            // The labels are read once the volumes are known: a few sectors of each.
            if (options.advanced) {
                std::vector<VolumeRecord> labelled = outcome->result.volumes;
                readVolumeLabels(*reader, labelled);
                for (const VolumeRecord& volume : labelled) outcome->labels.push_back(volume.label);
            } else {
                readVolumeLabels(*reader, outcome->result.volumes);
            }
        }
        // Flushed before the end call is posted, so the last progress values, queued first, are
        // delivered before scanEnded runs.
        m_queuedProgress->flush();
        // Posting this is the worker's last act, so the join here only waits for its thread to
        // return.
        mailbox->post([this, outcome, reader, mustOpen] {
            m_worker.join();
            // The reader this page opened is the one the later pages read.
            if (outcome->opened && mustOpen) {
                context().state.replaceReader(reader);
                context().state.imageReaderPath = m_imagePath;
            }
            scanEnded(*outcome);
        });
    });
}

// In the advanced mode Add Custom is enabled again so a volume can still be added by hand.
void PopulateDriveDlg::scanNotRun() {
    m_partition.reset();
    if (m_choices.partitionScanMode == 2) m_addCustom->setEnabled(true);
    m_nextButton->setEnabled(true);
    m_back->setEnabled(true);
    scanDone();
}

void PopulateDriveDlg::scanEnded(ScanOutcome& outcome) {
    m_scanInProgress = false;
    WizardState& state = context().state;
    if (!outcome.opened) {
        // Nothing holds an image that cannot be read.
        state.releaseReader();
        // The trailing newline is dropped when the failure text is empty or ends in one: an empty
        // openFailure gives "file not opened.." alone.
        std::string message = kFileNotOpenedMessage + std::string("\n") + outcome.openFailure;
        if (message.back() == '\n') message.pop_back();
        context().dialogs.showMessage(message);
        scanNotRun();
        return;
    }
    // The disk size goes to both the state and the list before any row is shown.
    state.totalSectors = outcome.totalSectors;
    m_list.setDiskSectors(outcome.totalSectors);
    const VolumeScanResult& result = outcome.result;
    std::optional<std::string> endStatus = scanEndStatus(result);
    m_back->setEnabled(true);
    m_nextButton->setEnabled(true);
    m_partition.reset();
    // Outside the advanced mode the whole list arrives here at once and the table is rebuilt from
    // it.
    if (m_choices.partitionScanMode != 2) {
        m_widgetProgress->setPos(1000);
        m_list.showScanResult(result.volumes);
        showRows();
        if (!m_list.rows().empty()) m_custom->setEnabled(true);
        if (result.error != 0) context().dialogs.showMessage(readFailureText(result.error));
        // Where to look when the tables name no volume.
        if (result.volumes.empty() && !result.stopped && endStatus)
            *endStatus += std::string("\n") + kSectorScanSuggestion;
        scanDone(endStatus);
        return;
    }
    // In the advanced mode the rows are already in the table, so only their texts are rewritten
    // once the labels are set; the loop stops at whichever of the table and the list is shorter.
    m_list.setLabels(outcome.labels);
    for (int row = 0; row < m_table->rowCount() && static_cast<std::size_t>(row) < m_list.rows().size(); ++row)
        setRowTexts(row, m_list.rows()[static_cast<std::size_t>(row)]);
    if (result.error != 0) context().dialogs.showMessage(readFailureText(result.error));
    m_status->setText(QString::fromLatin1(kScannedStatus));
    // A stopped scan says so on the status line only: the user asked for it.
    if (!result.stopped)
        context().dialogs.showMessage(result.volumes.empty() ? kNoVolumeFoundStatus : kPopulatedMessage,
                                      MessageIcon::NoIcon);
    if (!m_list.rows().empty()) m_custom->setEnabled(true);
    m_addCustom->setEnabled(true);
    scanDone(endStatus);
}

// The final status line is endStatus when given, else the prompt to pick a volume.
void PopulateDriveDlg::scanDone(const std::optional<std::string>& endStatus) {
    m_filter->setEnabled(true);
    m_status->setText(QString::fromLatin1(kFinishedStatus));
    m_progress->hide();
    m_stop->hide();
    m_status->setText(QString::fromStdString(endStatus.value_or(kSelectVolumeStatus)));
    emit scanFinished();
}

// The table's new top row is filled from the list's first row, so table and list stay in the same
// order only while addFound puts the new record at the front.
void PopulateDriveDlg::volumeFound(const VolumeRecord& volume) {
    m_list.addFound(volume);
    m_table->insertRow(0);
    setRowTexts(0, m_list.rows().front());
}

// Fills the five columns in header order, one new item per cell.
void PopulateDriveDlg::setRowTexts(int index, const VolumeRow& row) {
    int column = 0;
    for (const std::string* text : {&row.volume, &row.fileSystem, &row.sizeText, &row.startSector, &row.label})
        m_table->setItem(index, column++, new QTableWidgetItem(QString::fromStdString(*text)));
}

// Signals are blocked while the table is rebuilt, so rowSelected and the current-cell handler do
// not run on a half-filled table.
void PopulateDriveDlg::showRows() {
    QSignalBlocker blocker(m_table);
    // The rows change under any selection: none is kept, so that the next
    // choice (even of the same row number) fills the controls.
    m_table->clearSelection();
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(m_list.rows().size()));
    int index = 0;
    for (const VolumeRow& row : m_list.rows()) setRowTexts(index++, row);
    // No current row, set after the contents (clearing them resets the view):
    // the table getting the focus then chooses no row by itself.
    m_table->setCurrentCell(-1, -1);
}

void PopulateDriveDlg::rowSelected() {
    QList<QTableWidgetItem*> items = m_table->selectedItems();
    if (!items.isEmpty()) showRow(items.front()->row());
}

void PopulateDriveDlg::showRow(int row) {
    // Guards against rows outside the list, such as -1 when nothing is current.
    if (row < 0 || static_cast<std::size_t>(row) >= m_list.rows().size()) return;
    const VolumeRow& chosen = m_list.rows()[static_cast<std::size_t>(row)];
    VolumeSelectionTexts texts = VolumeListState::selectionTexts(chosen);
    m_selectedVolume->setText(QString::fromStdString(texts.volume));
    m_start->setValue(parseSectorText(texts.startSector));
    m_end->setValue(parseSectorText(texts.endSector));
    // No entry for the row's kind: none is shown, so no other row's choice is handed on.
    std::optional<std::string> entry = matchingTreatEntry(chosen.fileSystem);
    m_treatAs->setCurrentIndex(entry ? m_treatAs->findText(QString::fromStdString(*entry)) : -1);
}

// Only the editing controls follow the checkbox; the checkbox itself stays as it is.
void PopulateDriveDlg::customToggled(bool on) {
    for (QWidget* widget : std::initializer_list<QWidget*>{m_selectedCaption, m_selectedVolume, m_startLabel, m_start,
                                                           m_endLabel, m_end, m_treatLabel, m_treatAs})
        widget->setEnabled(on);
}

bool PopulateDriveDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        bool home = key->key() == Qt::Key_Home, end = key->key() == Qt::Key_End;
        // Only unmodified Home and End are taken; Ctrl+Home and the like reach the table. The
        // current column is kept, or column 0 when none is current (-1); the current-cell handler
        // then selects the row.
        if ((home || end) && key->modifiers() == Qt::NoModifier && m_table->rowCount() > 0) {
            m_table->setCurrentCell(home ? 0 : m_table->rowCount() - 1, std::max(m_table->currentColumn(), 0));
            return true;
        }
    }
    return WizardPage::eventFilter(watched, event);
}

void PopulateDriveDlg::filterEntries() {
    // The checks hold for calls from code as well as for the buttons, which are also disabled
    // during a scan.
    if (m_scanInProgress) return;
    m_list.filter();
    showRows();
}

void PopulateDriveDlg::addCustomVolume() {
    if (m_scanInProgress) return;
    // addCustom gives either the new row's index or a message saying why none was added.
    VolumeListState::CustomAdded added = m_list.addCustom();
    if (!added.row) {
        context().dialogs.showMessage(added.message);
        return;
    }
    showRows();
    m_custom->setEnabled(true);
    m_custom->setChecked(true);
    customToggled(true);
    // Selecting the row fills the controls through showRow; the sectors are set to zero after
    // that, so a hand-added volume starts at 0 and 0.
    m_table->selectRow(static_cast<int>(*added.row));
    m_start->setValue(0);
    m_end->setValue(0);
}

void PopulateDriveDlg::stopScan() {
    // Only sets the Partition's stop flag; the scan ends on its own and scanEnded still runs
    // through the mailbox.
    if (!m_partition || !m_worker.running()) return;
    m_partition->stopRequested = true;
}

std::optional<std::string> PopulateDriveDlg::chosenTreatEntry() const {
    if (m_treatAs->currentIndex() < 0) return std::nullopt;
    return m_treatAs->currentText().toStdString();
}

void PopulateDriveDlg::goNext() {
    if (m_scanInProgress) return;
    // selected stays -1 when no row is selected; m_list.next decides what that means.
    int selected = -1;
    QList<QTableWidgetItem*> items = m_table->selectedItems();
    if (!items.isEmpty()) selected = items.front()->row();
    VolumeNextResult result =
        m_list.next(selected, m_custom->isChecked(), m_start->value(), m_end->value(), chosenTreatEntry());
    m_partition.reset();
    switch (result.action) {
    case VolumeNextAction::Stay:
        context().dialogs.showMessage(result.message);
        return;
    // The QPointer members turn null once the page they point to is deleted, so the getters below
    // return null then.
    case VolumeNextAction::RawRecovery: {
        m_currentVolume = result.volume;
        auto* next = new RawRecoveryDialog(context(), this, m_currentVolume);
        m_rawPage = next;
        handOver(next);
        return;
    }
    case VolumeNextAction::RecoveryMode: {
        m_currentVolume = result.volume;
        auto* next = new ParceModeNtfsDlg(context(), this, kVolumeListPageNumber, m_currentVolume);
        m_next = next;
        handOver(next);
        return;
    }
    }
}

RawRecoveryDialog* PopulateDriveDlg::rawPage() const { return m_rawPage; }

void PopulateDriveDlg::goBack() {
    if (m_scanInProgress) return;
    returnToOpener();
}

ParceModeNtfsDlg* PopulateDriveDlg::nextPage() const { return m_next.data(); }

} // namespace imagrex
