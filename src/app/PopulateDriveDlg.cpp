#include "app/PopulateDriveDlg.h"

#include "app/ParceModeNtfsDlg.h"
#include "app/RawRecoveryDialog.h"
#include "app/SectorSpinBox.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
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

namespace imagrex {

namespace {

constexpr const char* kFinishedStatus = "Finished Scanning.";
constexpr const char* kScannedStatus = "Scanned Partitions";

// Volumes found on the worker, handed to the page on the GUI thread.
class QueuedVolumeSink final : public VolumeSink {
public:
    QueuedVolumeSink(GuiMailbox& mailbox, std::function<void(const VolumeRecord&)> deliver)
        : m_mailbox(mailbox), m_deliver(std::move(deliver)) {}
    void volumeFound(const VolumeRecord& volume) override {
        m_mailbox.post([deliver = m_deliver, volume] { deliver(volume); });
    }

private:
    GuiMailbox& m_mailbox;
    std::function<void(const VolumeRecord&)> m_deliver;
};

std::string readFailureText(std::int32_t error) {
    return "The disk could not be read past a certain sector (" + std::string(std::strerror(error)) +
           "); the volumes found before it are listed.";
}

} // namespace

PopulateDriveDlg::PopulateDriveDlg(WizardContext& context, QWidget* opener, std::string imagePath,
                                   ImageKind imageKind, const ScanChoices& choices)
    : WizardPage(context, opener, true), m_imagePath(std::move(imagePath)), m_imageKind(imageKind),
      m_choices(choices), m_list(choices.partitionScanMode) {
    m_table = new QTableWidget(0, 4, this);
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Volume"), QStringLiteral("File System"), QStringLiteral("Volume Size"),
         QStringLiteral("Start Sector")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setShowGrid(true);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_table->horizontalHeader()->setStretchLastSection(true);
    for (int column = 0; column < 3; ++column) m_table->setColumnWidth(column, 120);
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
    m_treatAs->setCurrentIndex(-1);
    m_startLabel->setBuddy(m_start);
    m_endLabel->setBuddy(m_end);
    m_treatLabel->setBuddy(m_treatAs);
    grid->addWidget(m_custom, 0, 0, 1, 4);
    grid->addWidget(m_selectedCaption, 1, 0);
    grid->addWidget(m_selectedVolume, 1, 1);
    grid->addWidget(m_treatLabel, 1, 2);
    grid->addWidget(m_treatAs, 1, 3);
    grid->addWidget(m_startLabel, 2, 0);
    grid->addWidget(m_start, 2, 1);
    grid->addWidget(m_endLabel, 2, 2);
    grid->addWidget(m_end, 2, 3);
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

    m_widgetProgress = std::make_unique<WidgetProgress>(m_progress, m_status);
    m_mailbox = new GuiMailbox(this);
    m_queuedProgress = std::make_unique<QueuedProgress>(*m_mailbox, *m_widgetProgress);
    m_queuedVolumes = std::make_unique<QueuedVolumeSink>(*m_mailbox, [this](const VolumeRecord& v) { volumeFound(v); });

    // The chosen row is the selected one; moving the current row (arrow keys,
    // Home, End, Page Up/Down, with or without Ctrl) selects it, so the
    // keyboard and the mouse choose alike.
    connect(m_table, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow, int) {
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

    m_custom->setEnabled(false);
    m_addCustom->setEnabled(false);
    customToggled(false);
}

PopulateDriveDlg::~PopulateDriveDlg() {
    if (m_partition) m_partition->stopRequested = true;
    m_worker.join();
}

void PopulateDriveDlg::startScan() {
    WizardState& state = context().state;
    if (state.imageSourcePage == kImagePageNumber)
        state.replaceReader(makeImageReader(m_imageKind, ImageOpenOptions{state.allowedNamedFiles}));
    if (m_choices.partitionScanMode == 2) {
        advancedScan();
        return;
    }
    m_widgetProgress->setRange(0, 1000);
    standardScan();
    m_widgetProgress->setPos(1000);
}

bool PopulateDriveDlg::openReader() {
    WizardState& state = context().state;
    if (!state.imageReader) {
        context().dialogs.showMessage(kVolumeInformationLostMessage);
        return false;
    }
    if (!state.imageReader->open(m_imagePath)) {
        std::string message = kFileNotOpenedMessage + std::string("\n") +
                              openFailureText(state.imageReader->message(), state.imageReader->systemError());
        if (message.back() == '\n') message.pop_back();
        context().dialogs.showMessage(message);
        return false;
    }
    state.totalSectors = state.imageReader->diskBytes() / kSectorSize;
    return true;
}

void PopulateDriveDlg::standardScan() {
    m_addCustom->hide();
    m_partition = std::make_unique<Partition>(*m_widgetProgress);
    WizardState& state = context().state;
    std::optional<std::string> endStatus;
    if (openReader()) {
        m_list.clear();
        m_list.setDiskSectors(state.totalSectors);
        VolumeScanResult result =
            runVolumeScan(*m_partition, *state.imageReader, state.totalSectors, scanOptionsFor(m_choices));
        endStatus = scanEndStatus(result);
        m_list.showScanResult(std::move(result.volumes));
        showRows();
        if (!m_list.rows().empty()) m_custom->setEnabled(true);
        if (result.error != 0) context().dialogs.showMessage(readFailureText(result.error));
    }
    scanDone(endStatus);
}

void PopulateDriveDlg::scanDone(const std::optional<std::string>& endStatus) {
    m_filter->setEnabled(true);
    m_status->setText(QString::fromLatin1(kFinishedStatus));
    m_progress->hide();
    m_stop->hide();
    m_status->setText(QString::fromStdString(endStatus.value_or(kSelectVolumeStatus)));
    emit scanFinished();
}

void PopulateDriveDlg::advancedScan() {
    m_addCustom->setEnabled(false);
    m_nextButton->setEnabled(false);
    m_partition = std::make_unique<Partition>(*m_queuedProgress, m_queuedVolumes.get());
    if (!openReader()) {
        m_partition.reset();
        m_addCustom->setEnabled(true);
        m_nextButton->setEnabled(true);
        scanDone();
        return;
    }
    m_list.clear();
    m_list.setDiskSectors(context().state.totalSectors);
    showRows();
    m_back->setEnabled(false);
    m_filter->setEnabled(false);
    m_progress->show();
    m_stop->show();
    m_stop->setEnabled(true);
    WizardState* state = &context().state;
    Partition* partition = m_partition.get();
    VolumeScanOptions options = scanOptionsFor(m_choices);
    m_scanInProgress = true;
    m_worker.start([this, state, partition, options] {
        VolumeScanResult result = runVolumeScan(*partition, *state->imageReader, state->totalSectors, options);
        m_queuedProgress->flush();
        m_mailbox->post([this, result = std::move(result)] { advancedScanEnded(result); });
    });
}

void PopulateDriveDlg::volumeFound(const VolumeRecord& volume) {
    m_list.addFound(volume);
    const VolumeRow& row = m_list.rows().front();
    m_table->insertRow(0);
    int column = 0;
    for (const std::string* text : {&row.volume, &row.fileSystem, &row.sizeText, &row.startSector})
        m_table->setItem(0, column++, new QTableWidgetItem(QString::fromStdString(*text)));
}

void PopulateDriveDlg::advancedScanEnded(const VolumeScanResult& result) {
    m_worker.join();
    m_scanInProgress = false;
    if (result.error != 0) context().dialogs.showMessage(readFailureText(result.error));
    m_status->setText(QString::fromLatin1(kScannedStatus));
    std::optional<std::string> endStatus = scanEndStatus(result);
    // A stopped scan says so on the status line only: the user asked for it.
    if (!result.stopped)
        context().dialogs.showMessage(result.volumes.empty() ? kNoVolumeFoundStatus : kPopulatedMessage,
                                      MessageIcon::NoIcon);
    m_back->setEnabled(true);
    m_partition.reset();
    if (!m_list.rows().empty()) m_custom->setEnabled(true);
    m_addCustom->setEnabled(true);
    m_nextButton->setEnabled(true);
    scanDone(endStatus);
}

void PopulateDriveDlg::showRows() {
    QSignalBlocker blocker(m_table);
    // The rows change under any selection: none is kept, so that the next
    // choice (even of the same row number) fills the controls.
    m_table->clearSelection();
    m_table->setCurrentCell(-1, -1);
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(m_list.rows().size()));
    int index = 0;
    for (const VolumeRow& row : m_list.rows()) {
        int column = 0;
        for (const std::string* text : {&row.volume, &row.fileSystem, &row.sizeText, &row.startSector})
            m_table->setItem(index, column++, new QTableWidgetItem(QString::fromStdString(*text)));
        ++index;
    }
}

void PopulateDriveDlg::rowSelected() {
    QList<QTableWidgetItem*> items = m_table->selectedItems();
    if (!items.isEmpty()) showRow(items.front()->row());
}

void PopulateDriveDlg::showRow(int row) {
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

void PopulateDriveDlg::customToggled(bool on) {
    for (QWidget* widget : std::initializer_list<QWidget*>{m_selectedCaption, m_selectedVolume, m_startLabel, m_start,
                                                           m_endLabel, m_end, m_treatLabel, m_treatAs})
        widget->setEnabled(on);
}

bool PopulateDriveDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        bool home = key->key() == Qt::Key_Home, end = key->key() == Qt::Key_End;
        if ((home || end) && key->modifiers() == Qt::NoModifier && m_table->rowCount() > 0) {
            m_table->setCurrentCell(home ? 0 : m_table->rowCount() - 1, std::max(m_table->currentColumn(), 0));
            return true;
        }
    }
    return WizardPage::eventFilter(watched, event);
}

void PopulateDriveDlg::filterEntries() {
    if (m_worker.running()) return;
    m_list.filter();
    showRows();
}

void PopulateDriveDlg::addCustomVolume() {
    if (m_worker.running()) return;
    VolumeListState::CustomAdded added = m_list.addCustom();
    if (!added.row) {
        context().dialogs.showMessage(added.message);
        return;
    }
    showRows();
    m_custom->setEnabled(true);
    m_custom->setChecked(true);
    customToggled(true);
    m_table->selectRow(static_cast<int>(*added.row));
    m_start->setValue(0);
    m_end->setValue(0);
}

void PopulateDriveDlg::stopScan() {
    if (!m_partition || !m_worker.running()) return;
    m_partition->stopRequested = true;
}

std::optional<std::string> PopulateDriveDlg::chosenTreatEntry() const {
    if (m_treatAs->currentIndex() < 0) return std::nullopt;
    return m_treatAs->currentText().toStdString();
}

void PopulateDriveDlg::goNext() {
    if (m_worker.running()) return;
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
    if (m_worker.running()) return;
    returnToOpener();
}

ParceModeNtfsDlg* PopulateDriveDlg::nextPage() const { return m_next.data(); }

} // namespace imagrex
