#include "app/VolumeScanDlg.h"

#include "app/BrowsePane.h"
#include "app/CCheckListCtrl.h"
#include "app/CXHtmlTree.h"
#include "browse/NamePattern.h"
#include "core/FileSystemView.h"
#include "core/NumberText.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "image/DiskImageExport.h"
#include "image/readWriteInterface.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace imagrex {

namespace {

constexpr int kRefreshMilliseconds = 250;
constexpr std::size_t kSearchBatchRows = 256;

// Rows of a search, handed to the GUI thread in batches.
class SearchRows {
public:
    SearchRows(GuiMailbox& mailbox, FileListModel* model) : m_mailbox(mailbox), m_model(model) {}
    void add(FileRow row) {
        m_rows.push_back(std::move(row));
        auto now = std::chrono::steady_clock::now();
        if (m_rows.size() >= kSearchBatchRows || now - m_last > std::chrono::milliseconds(100)) flush();
    }
    void flush() {
        m_last = std::chrono::steady_clock::now();
        if (m_rows.empty()) return;
        FileListModel* model = m_model;
        m_mailbox.post([model, rows = std::move(m_rows)]() mutable { model->appendSearchResults(std::move(rows)); });
        m_rows.clear();
    }

private:
    GuiMailbox& m_mailbox;
    FileListModel* m_model;
    std::vector<FileRow> m_rows;
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

} // namespace

VolumeScanDlg::VolumeScanDlg(WizardContext& context, QWidget* opener, const VolumeRecord& volume, RecoveryMode mode)
    : WizardPage(context, opener, true), m_volume(volume), m_mode(mode) {
    swallowEnterAndEscape();
    buildControls();
    m_mailbox = new GuiMailbox(this);
    m_shownProgress = std::make_unique<WidgetProgress>(m_progressBar, m_status, m_fileSize);
    m_progress = std::make_unique<QueuedProgress>(*m_mailbox, *m_shownProgress);
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(kRefreshMilliseconds);
    connect(m_refreshTimer, &QTimer::timeout, m_treeModel, &BrowseTreeModel::refreshAll);
}

VolumeScanDlg::~VolumeScanDlg() {
    // The worker ends before anything it uses goes: the reader's loops, a
    // save and a search all end at their next checkpoint.
    for (Checkpoint* checkpoint : m_running) {
        checkpoint->requestStop();
        checkpoint->resume();
    }
    m_worker.join();
    // The views go before the tree their models read.
    delete m_treeView;
    delete m_listView;
    delete m_treeModel;
    delete m_listModel;
}

void VolumeScanDlg::buildControls() {
    setMinimumSize(900, 600);

    auto* dataRow = new QHBoxLayout;
    auto* dataLabel = new QLabel(QStringLiteral("Volume &Data:"), this);
    // The volume's name, then what it holds and where.
    m_volumeData = new QLineEdit(tr("%1   (%2, %3 MB from sector %4)")
                                     .arg(QString::fromStdString(m_volume.volumeName),
                                          QString::fromStdString(m_volume.fileSystem),
                                          QString::number(leadingNumber(m_volume.sizeText)),
                                          QString::number(m_volume.startSector)),
                                 this);
    m_volumeData->setReadOnly(true);
    dataLabel->setBuddy(m_volumeData);
    dataRow->addWidget(dataLabel);
    dataRow->addWidget(m_volumeData, 1);
    content()->addLayout(dataRow);

    auto* searchRow = new QHBoxLayout;
    m_searchEdit = new QLineEdit(this);
    m_searchEdit->setPlaceholderText(tr("File name pattern, e.g. jpg|png"));
    m_searchEdit->setToolTip(tr("A regular expression found anywhere in the file name; case is ignored."));
    m_searchButton = makeButton(QStringLiteral("&Search"), QStringLiteral("search"));
    m_searchButton->setToolTip(QStringLiteral("Search"));
    searchRow->addWidget(m_searchEdit, 1);
    searchRow->addWidget(m_searchButton);
    searchRow->addWidget(new QLabel(QStringLiteral("* Use \"|\" to find multiple file type "), this));
    content()->addLayout(searchRow);

    BrowsePane pane = makeBrowsePane(this, m_tree, 2, 5);
    m_treeView = pane.tree;
    m_treeModel = pane.treeModel;
    m_listView = pane.list;
    m_listModel = pane.listModel;
    content()->addWidget(pane.split, 1);

    PauseRow progress = addPauseRow();
    m_progressBar = progress.bar;
    m_pauseButton = progress.pause;
    m_resumeButton = progress.resume;
    m_stopButton = progress.stop;

    auto* statusRow = new QHBoxLayout;
    m_status = new QLabel(this);
    m_status->setObjectName("statusLine");
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_fileSize = new QLabel(this);
    m_fileSize->setObjectName("fileSize");
    statusRow->addWidget(m_status, 1);
    statusRow->addWidget(m_fileSize);
    content()->addLayout(statusRow);

    auto* navigation = new QHBoxLayout;
    navigation->addWidget(makeHelpButton());
    navigation->addStretch();
    m_back = makeButton(QStringLiteral("&Back"), QStringLiteral("back"));
    m_back->setToolTip(QStringLiteral("Back"));
    m_saveButton = makeButton(QStringLiteral("Sa&ve"), QStringLiteral("save"));
    m_saveButton->setToolTip(QStringLiteral("Save"));
    navigation->addWidget(m_back);
    navigation->addWidget(m_saveButton);
    content()->addLayout(navigation);

    m_back->setEnabled(false);
    m_resumeButton->setEnabled(false);

    connect(m_pauseButton, &QPushButton::clicked, this, &VolumeScanDlg::pause);
    connect(m_resumeButton, &QPushButton::clicked, this, &VolumeScanDlg::resume);
    connect(m_stopButton, &QPushButton::clicked, this, &VolumeScanDlg::stop);
    connect(m_saveButton, &QPushButton::clicked, this, &VolumeScanDlg::save);
    connect(m_searchButton, &QPushButton::clicked, this, &VolumeScanDlg::search);
    connect(m_back, &QPushButton::clicked, this, &VolumeScanDlg::goBack);
    connect(m_treeView, &CXHtmlTree::labelClicked, this, &VolumeScanDlg::labelClicked);
    connect(m_treeModel, &BrowseTreeModel::loadRequested, this, &VolumeScanDlg::expandRequested);
    connect(m_treeView, &QTreeView::doubleClicked, this,
            [this](const QModelIndex& index) { doubleClicked(m_treeModel->itemId(index)); });
    // Opening or closing a folder empties the list on every file system but NTFS.
    auto emptyListOnExpand = [this](const QModelIndex&) {
        if (m_view && m_view->kind() != FileSystemKind::Ntfs && !busy()) m_listModel->clear();
    };
    connect(m_treeView, &QTreeView::expanded, this, emptyListOnExpand);
    connect(m_treeView, &QTreeView::collapsed, this, emptyListOnExpand);
}

TreeItemId VolumeScanDlg::rootItem() const {
    std::vector<TreeItemId> top = m_tree.topLevel();
    return top.empty() ? 0 : top.front();
}

void VolumeScanDlg::setStatus(const QString& text) { m_status->setText(text); }

void VolumeScanDlg::invalidDrive() {
    context().dialogs.showMessage(kNotValidDriveMessage);
    m_back->setEnabled(true);
    setStatus(QString::fromLatin1(kNotValidDriveStatus));
}

void VolumeScanDlg::startScan() {
    m_scanBusy = true;
    std::optional<FileSystemKind> kind = fileSystemKind(m_volume.fileSystem);
    if (!kind || !rowOf(*kind).open) return invalidDrive();
    WizardState& state = context().state;
    if (!state.imageReader) {
        context().dialogs.showMessage(kRestartMessage);
        // Back stays a way out: the pages before can open the image again.
        m_back->setEnabled(true);
        return;
    }
    if (*kind == FileSystemKind::Ntfs) setStatus(QStringLiteral("ntfs partition selected...."));
    if (*kind == FileSystemKind::HfsPlus) setStatus(QStringLiteral("HFS+ partition selected...."));
    OpenedFileSystem opened = openFileSystem(state.readerOptions(), *state.imageReader, m_volume, m_mode, *m_progress, &m_tree);
    if (!opened.view) return invalidDrive();
    scanWith(std::move(opened.view));
}

void VolumeScanDlg::scanWith(std::unique_ptr<FileSystemView> view) {
    m_scanBusy = true;
    m_view = std::move(view);
    m_listModel->setView(m_view.get());

    beginJob(Job::Scan, {&m_view->checkpoint()});
    m_refreshTimer->start();
    m_worker.start([this, view = m_view.get()] {
        bool found = view->scan();
        bool stopped = view->checkpoint().stopRequested();
        if (TreeItemId root = rootItem()) addExpandMarkers(m_tree, root, *view);
        if (!stopped) restoreRecycleBinNames(*view);
        m_progress->flush();
        m_mailbox->post([this, found, stopped] { scanEnded(found, stopped); });
    });
}

void VolumeScanDlg::scanAdvanced(StructureLocator& locator, const StructureChoice& choice) {
    if (!context().state.imageReader) {
        context().dialogs.showMessage(kRestartMessage);
        m_back->setEnabled(true);
        return;
    }
    if (fileSystemKind(m_volume.fileSystem) == FileSystemKind::Ntfs) setStatus(QStringLiteral("ntfs partition selected...."));
    scanWith(locator.view(choice, *m_progress, &m_tree));
}

void VolumeScanDlg::beginJob(Job job, std::vector<Checkpoint*> checkpoints) {
    m_job = job;
    m_running = std::move(checkpoints);
    m_listModel->setViewBusy(true);
    if (job == Job::Search) m_treeView->setGreyed(true);
    else m_treeView->setEnabled(false);
    m_listView->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{m_searchButton, m_saveButton, m_back}) w->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{m_progressBar, m_pauseButton, m_resumeButton, m_stopButton}) w->show();
    m_progressBar->setValue(0);
    m_pauseButton->setEnabled(true);
    m_resumeButton->setEnabled(false);
    m_stopButton->setEnabled(true);
}

void VolumeScanDlg::endJob() {
    m_worker.join();
    Job ended = m_job;
    m_job = Job::None;
    m_running.clear();
    // A stop ended that work only: the reader's next work starts afresh.
    if (m_view) m_view->checkpoint().clearStop();
    m_listModel->setViewBusy(false);
    if (ended == Job::Search) m_treeView->setGreyed(false);
    else m_treeView->setEnabled(true);
    m_listView->setEnabled(true);
    for (QWidget* w : std::initializer_list<QWidget*>{m_searchButton, m_saveButton, m_back}) w->setEnabled(true);
    for (QWidget* w : std::initializer_list<QWidget*>{m_progressBar, m_pauseButton, m_resumeButton, m_stopButton}) w->hide();
    m_fileSize->clear();
}

void VolumeScanDlg::scanEnded(bool found, bool stopped) {
    m_refreshTimer->stop();
    m_treeModel->refreshAll();
    if (TreeItemId root = rootItem()) m_treeView->expand(m_treeModel->indexOf(root));
    endJob();
    m_scanBusy = false;
    const std::optional<FileSystemKind> kind = m_view ? m_view->kind() : std::nullopt;
    const ScanEndings endings = kind ? rowOf(*kind).endings : ScanEndings{};
    const bool advanced = m_mode == RecoveryMode::Advanced;
    if (!found && !stopped && endings.refusal == EndingText::RunEnded) {
        // The HFS+ reader names no format of its own: the status says the run ended.
        setStatus(QString::fromLatin1(kHfsAbortedText));
        emit workFinished();
        return;
    }
    if (!found && !stopped) {
        // The reader did not take the volume: the FAT readers name the format
        // they expected (the Advanced mode does not look at the boot sector).
        const char* refusal = advanced                                   ? kNothingFoundText
                              : endings.refusal == EndingText::NotFat32 ? kNotFat32Message
                              : endings.refusal == EndingText::NotFat16 ? kNotFat16Message
                              : endings.refusal == EndingText::NotExFat ? kNotExFatMessage
                                                                        : kNothingFoundText;
        context().dialogs.showMessage(refusal);
        setStatus(QString::fromLatin1(refusal));
        emit workFinished();
        return;
    }
    if (!stopped && !advanced && endings.doneNotice) context().dialogs.showMessage("done...");
    const char* ending = stopped ? kScanStoppedText : kScanDoneText;
    context().dialogs.showMessage(ending);
    setStatus(QString::fromLatin1(ending));
    if (!stopped && !advanced && endings.processingDone) setStatus(QStringLiteral("Processing done..."));
    emit workFinished();
}

bool VolumeScanDlg::refuseWhileBusy() {
    if (!busy() && !m_scanBusy) return false;
    context().dialogs.showMessage(kWaitForOtherProcess);
    return true;
}

void VolumeScanDlg::pause() {
    if (!busy() || m_running.empty()) return;
    for (Checkpoint* checkpoint : m_running) checkpoint->pause();
    // One Pause holds the work; Resume is the only way on.
    m_pauseButton->setEnabled(false);
    m_resumeButton->setEnabled(true);
    setStatus(QString::fromLatin1(kPauseStatus));
}

void VolumeScanDlg::resume() {
    if (!busy() || m_running.empty()) return;
    for (Checkpoint* checkpoint : m_running) checkpoint->resume();
    m_pauseButton->setEnabled(true);
    m_resumeButton->setEnabled(false);
    setStatus(QString::fromLatin1(kResumeStatus));
}

void VolumeScanDlg::stop() {
    if (!busy() || m_running.empty()) return;
    for (Checkpoint* checkpoint : m_running) {
        checkpoint->requestStop();
        checkpoint->resume(); // a paused worker ends too
    }
    m_pauseButton->setEnabled(false);
    m_resumeButton->setEnabled(false);
    m_stopButton->setEnabled(false);
    setStatus(QString::fromLatin1(kStopStatus));
}

void VolumeScanDlg::goBack() {
    if (busy()) return;
    returnToOpener();
}

bool VolumeScanDlg::loadFolder(TreeItemId item) {
    if (!m_view || busy()) return false;
    if (!loadChildren(m_tree, item, *m_view)) return false;
    m_treeModel->refresh(item);
    m_treeView->viewport()->update();
    return true;
}

std::vector<FileRow> VolumeScanDlg::fileRows(TreeItemId folder, bool namesOnly) const {
    std::vector<FileRow> rows;
    auto add = [&](TreeItemId id, const BrowseTree::Item& item) {
        FileRow row;
        row.item = id;
        row.entry = item.entry;
        row.name = QString::fromStdString(item.text);
        row.deleted = item.deleted;
        row.namesOnly = namesOnly;
        rows.push_back(std::move(row));
    };
    std::optional<BrowseTree::Item> clicked = m_tree.item(folder);
    if (!clicked) return rows;
    if (!clicked->folder) {
        add(folder, *clicked);
        return rows;
    }
    for (TreeItemId child : m_tree.children(folder)) {
        std::optional<BrowseTree::Item> item = m_tree.item(child);
        if (item && !item->folder && item->entry >= 0) add(child, *item);
    }
    return rows;
}

void VolumeScanDlg::labelClicked(TreeItemId item) {
    if (!m_view || busy()) return;
    loadFolder(item);
    m_listModel->showFolderRows(fileRows(item, false));
}

void VolumeScanDlg::expandRequested(TreeItemId item) { loadFolder(item); }

void VolumeScanDlg::doubleClicked(TreeItemId item) {
    if (!m_view) return;
    std::optional<BrowseTree::Item> found = m_tree.item(item);
    if (!found) return;
    if (found->folder) {
        if (busy()) return;
        loadFolder(item);
        m_listModel->showFolderRows(fileRows(item, true));
        return;
    }
    if (refuseWhileBusy() || found->entry < 0) return;
    if (m_outputFolder.isEmpty() && !chooseOutputFolder()) return;
    SavePlan plan;
    plan.kind = SavePlan::Kind::File;
    plan.entry = found->entry;
    plan.path = treePath(item);
    runSave(std::move(plan));
}

std::string VolumeScanDlg::treePath(TreeItemId item) const {
    std::string path;
    TreeItemId root = rootItem();
    for (std::optional<BrowseTree::Item> at = m_tree.item(item); at && item != root; at = m_tree.item(item)) {
        path = "/" + at->text + path;
        item = at->parent;
    }
    return path;
}

std::optional<VolumeScanDlg::SavePlan> VolumeScanDlg::planSave() {
    SavePlan plan;
    TreeItemId root = rootItem();
    plan.picks = checkedEntries(m_tree, root);
    if (m_listModel->showsSearchResults())
        for (int row = 0; row < m_listModel->rowCount(); ++row)
            if (m_listModel->rowChecked(row)) {
                const FileRow& r = m_listModel->rows()[static_cast<std::size_t>(row)];
                pickEntry(plan.picks, r.entry, r.folders);
            }
    if (!plan.picks.empty()) {
        plan.kind = SavePlan::Kind::Checked;
        return plan;
    }
    TreeItemId selected = m_treeView->currentItem();
    std::optional<BrowseTree::Item> item = m_tree.item(selected);
    if (!item) {
        context().dialogs.showMessage(kChooseWhatToSave);
        return std::nullopt;
    }
    if (selected == root) {
        plan.kind = SavePlan::Kind::Volume;
    } else if (item->entry < 0) {
        context().dialogs.showMessage(kChooseWhatToSave);
        return std::nullopt;
    } else {
        plan.kind = m_view->isFolder(item->entry) ? SavePlan::Kind::Folder : SavePlan::Kind::File;
        plan.entry = item->entry;
        plan.path = treePath(selected);
    }
    return plan;
}

bool VolumeScanDlg::chooseOutputFolder() {
    m_outputFolder = QString::fromStdString(context().dialogs.chooseFolder(kChooseFolderTitle));
    if (m_outputFolder.trimmed().isEmpty()) {
        m_outputFolder.clear();
        context().dialogs.showMessage(kSelectOutputFolder);
        return false;
    }
    return true;
}

void VolumeScanDlg::save() {
    if (refuseWhileBusy() || !m_view) return;
    std::optional<SavePlan> plan = planSave();
    if (!plan || !chooseOutputFolder()) return;
    if (plan->kind != SavePlan::Kind::File) {
        NullProgress quiet;
        RecoveryWriter counter(*m_view, quiet);
        std::uint64_t count = 0;
        std::string question = kFolderCountQuestion;
        switch (plan->kind) {
        case SavePlan::Kind::Checked:
            count = counter.countFiles(m_view->topLevel(), &plan->picks);
            question = kCheckedCountQuestion;
            break;
        case SavePlan::Kind::Volume: count = counter.countFiles(m_view->topLevel()); break;
        default: count = counter.countFiles(plan->entry); break;
        }
        if (!context().dialogs.askYesNo(question + unsignedText(count) + " .do u want to continue dumping these files..?",
                                        MessageIcon::NoIcon))
            return;
    }
    runSave(std::move(*plan));
}

void VolumeScanDlg::runSave(SavePlan plan) {
    m_writer = std::make_unique<RecoveryWriter>(*m_view, *m_progress);
    beginJob(Job::Save, {&m_writer->checkpoint(), &m_view->checkpoint()});
    setStatus({});
    m_worker.start([this, plan = std::move(plan), out = m_outputFolder.toStdString()] {
        SaveSummary summary;
        switch (plan.kind) {
        case SavePlan::Kind::Checked: summary = m_writer->saveChecked(plan.picks, out); break;
        case SavePlan::Kind::Volume: summary = m_writer->saveEntries(m_view->topLevel(), out, ""); break;
        case SavePlan::Kind::Folder: summary = m_writer->saveFolder(plan.entry, out, plan.path); break;
        case SavePlan::Kind::File: summary = m_writer->saveFile(plan.entry, out, plan.path); break;
        }
        m_progress->flush();
        m_mailbox->post([this, plan, summary = std::move(summary)] { saveEnded(plan, summary); });
    });
}

void VolumeScanDlg::saveEnded(const SavePlan& plan, const SaveSummary& summary) {
    endJob();
    struct Finished {
        VolumeScanDlg* page;
        ~Finished() { emit page->workFinished(); }
    } finished{this};
    UserDialogs& dialogs = context().dialogs;
    if (plan.kind == SavePlan::Kind::File) {
        const FileReport* report = summary.reports.empty() ? nullptr : &summary.reports.front();
        if (report && !report->savedAs.empty()) {
            std::string where = m_outputFolder.toStdString() + "/" + report->savedAs;
            setStatus(QString::fromStdString("saved " + where));
            dialogs.showMessage("file is dumped in path  :  " + where + "   ", MessageIcon::NoIcon);
        } else {
            std::string why = report ? report->reason : std::string("nothing was written");
            setStatus(QString::fromStdString("The file was not saved: " + why));
            dialogs.showMessage("The file was not saved: " + why, MessageIcon::Warning);
        }
        return;
    }
    std::string text = saveOutcomeText(summary);
    setStatus(QString::fromStdString(text));
    if (summary.allWritten()) {
        dialogs.showMessage(text);
        return;
    }
    // Name the first file that was not written, and why.
    for (const FileReport& report : summary.reports)
        if (report.outcome == FileOutcome::Failed || report.outcome == FileOutcome::Damaged) {
            text += "\n\n" + std::string(report.outcome == FileOutcome::Failed ? "Not written: " : "Damaged: ") +
                    report.path + " (" + report.reason + ")";
            break;
        }
    dialogs.showMessage(text, MessageIcon::Warning);
}

void VolumeScanDlg::search() {
    if (refuseWhileBusy() || !m_view) return;
    const std::string pattern = m_searchEdit->text().toStdString();
    m_listModel->startSearchResults();
    if (pattern.empty()) {
        setStatus(QString::fromLatin1(kSearchFinished));
        context().dialogs.showMessage(kSearchFinished, MessageIcon::NoIcon);
        return;
    }
    if (!NamePattern::search(pattern)) {
        setStatus({});
        context().dialogs.showMessage(kPatternRefused, MessageIcon::NoIcon);
        return;
    }
    beginJob(Job::Search, {&m_view->checkpoint()});
    m_worker.start([this, pattern, view = m_view.get(), root = context().state.rootName] {
        SearchRows rows(*m_mailbox, m_listModel);
        SearchOutcome outcome = searchFiles(*view, pattern, *m_progress, [&](const SearchHit& hit) {
            FileRow row;
            row.entry = hit.entry;
            row.name = QString::fromStdString(root + hit.path);
            row.folders = hit.folders;
            row.deleted = view->isDeleted(hit.entry);
            row.texts = view->texts(hit.entry);
            rows.add(std::move(row));
        });
        rows.flush();
        bool stopped = outcome.stopped;
        m_progress->flush();
        bool accepted = outcome.patternAccepted;
        std::size_t found = outcome.hits.size();
        m_mailbox->post([this, accepted, found, stopped] { searchEnded(accepted, found, stopped); });
    });
}

void VolumeScanDlg::searchEnded(bool accepted, std::size_t found, bool stopped) {
    endJob();
    struct Finished {
        VolumeScanDlg* page;
        ~Finished() { emit page->workFinished(); }
    } finished{this};
    if (!accepted) {
        context().dialogs.showMessage(kPatternRefused, MessageIcon::NoIcon);
        return;
    }
    if (stopped) {
        std::string text = "Search stopped: " + unsignedText(found) + " files found";
        setStatus(QString::fromStdString(text));
        context().dialogs.showMessage(text, MessageIcon::NoIcon);
        return;
    }
    setStatus(QString::fromLatin1(kSearchFinished));
    context().dialogs.showMessage(kSearchFinished, MessageIcon::NoIcon);
}

} // namespace imagrex
