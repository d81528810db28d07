/*
 * Scans one volume on a worker thread, then lets the user browse, search and save its files.
 * startScan, scanAdvanced and scanWith each prepare m_scan in their own way and then meet in
 * runScan, which starts the worker and posts scanEnded back to the GUI thread through the mailbox.
 * A search runs on the worker too and passes its rows back in batches through SearchRows.
 * m_scanBusy, together with the base's busy(), gates every user action through refuseWhileBusy. A
 * save goes through planSave, measure and confirmSave to runSave, and saveEnded reports the
 * outcome.
 */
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
#include "jobs/RecoverJob.h"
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

// A batch goes to the GUI thread once it holds this many rows, or when a row arrives more than 100
// ms after the last flush.
constexpr std::size_t kSearchBatchRows = 256;

// Rows of a search, handed to the GUI thread in batches.
class SearchRows {
public:
    // The mailbox is held by reference, so a SearchRows must not outlive it. The search keeps one
    // on the worker's stack for the length of one search.
    SearchRows(GuiMailbox& mailbox, FileListModel* model) : m_mailbox(mailbox), m_model(model) {}
    void add(FileRow row) {
        m_rows.push_back(std::move(row));
        auto now = std::chrono::steady_clock::now();
        // The check runs only when a row arrives. For example, rows arriving 30 ms apart go out
        // with the fourth row; 300 rows arriving at once go out as a batch of 256, with the
        // remaining 44 left for a later flush.
        if (m_rows.size() >= kSearchBatchRows || now - m_last > std::chrono::milliseconds(100)) flush();
    }
    void flush() {
        // The clock restarts even when nothing is pending, so the 100 ms window counts from the
        // last flush call.
        m_last = std::chrono::steady_clock::now();
        if (m_rows.empty()) return;
        FileListModel* model = m_model;
        // The rows are moved into the posted call, so the GUI thread owns them and the worker
        // never shares the vector. clear() returns the moved-from vector to a known empty state
        // for the next batch.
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

// m_scan receives the page's worker progress and a pointer to the page's tree, which the scan
// fills and the browse pane shows.
VolumeScanDlg::VolumeScanDlg(WizardContext& context, QWidget* opener, const VolumeRecord& volume, RecoveryMode mode)
    : BrowseSavePage(context, opener), m_volume(volume), m_mode(mode), m_scan(workerProgress(), &m_tree) {
    buildControls();
}

VolumeScanDlg::~VolumeScanDlg() {
    // The worker ends before the reader it works on goes.
    stopWorkAndWait();
}

namespace {

// The trailing return covers a value outside the three enumerators, which the switch leaves
// unhandled.
const char* modeText(RecoveryMode mode) {
    switch (mode) {
    case RecoveryMode::Standard: return "Standard";
    case RecoveryMode::Deep: return "Deep";
    case RecoveryMode::Advanced: return "Advanced";
    }
    return "Standard";
}

} // namespace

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

    // Which mode made the tree, and of which volume: its kind, label and size.
    QString volumeText = QString::fromStdString(m_volume.fileSystem) + tr(" volume");
    // The label is added in curly quotes only when it is not empty, for example NTFS volume
    // “Data”.
    if (!m_volume.label.empty()) volumeText += QStringLiteral(" \u201C%1\u201D").arg(QString::fromStdString(m_volume.label));
    // For example, a Deep scan of that volume with a size text of 500 reads: Deep mode scan of the
    // NTFS volume “Data” of 500 MB.
    m_modeLine = new QLabel(tr("%1 mode scan of the %2 of %3 MB").arg(QString::fromLatin1(modeText(m_mode)), volumeText,
                                                                   QString::number(leadingNumber(m_volume.sizeText))),
                            this);
    m_modeLine->setObjectName("modeLine");
    // Plain text, so a label holding markup characters is shown exactly as stored.
    m_modeLine->setTextFormat(Qt::PlainText);
    content()->addWidget(m_modeLine);

    auto* searchRow = new QHBoxLayout;
    m_searchEdit = new QLineEdit(this);
    m_searchEdit->setPlaceholderText(tr("File name pattern, e.g. jpg|png"));
    m_searchEdit->setToolTip(tr("A regular expression found anywhere in the file name; case is ignored. Enter searches."));
    // The filter is what lets eventFilter turn Enter in this box into a search.
    m_searchEdit->installEventFilter(this);
    m_searchButton = makeButton(QStringLiteral("&Search"), QStringLiteral("search"));
    m_searchButton->setToolTip(QStringLiteral("Search"));
    searchRow->addWidget(m_searchEdit, 1);
    searchRow->addWidget(m_searchButton);
    searchRow->addWidget(new QLabel(QStringLiteral("* Use \"|\" to find multiple file type "), this));
    content()->addLayout(searchRow);

    addBrowsePane(2, 5);
    addWorkRows();
    addSaveNavigation();
    // Back starts disabled; in this file only invalidDrive and the missing-reader paths enable it
    // again.
    backButton()->setEnabled(false);

    connect(saveButton(), &QPushButton::clicked, this, &VolumeScanDlg::save);
    connect(m_searchButton, &QPushButton::clicked, this, &VolumeScanDlg::search);
    connect(tree(), &CXHtmlTree::labelClicked, this, &VolumeScanDlg::labelClicked);
    connect(treeModel(), &BrowseTreeModel::loadRequested, this, &VolumeScanDlg::expandRequested);
    connect(tree(), &QTreeView::doubleClicked, this,
            [this](const QModelIndex& index) { doubleClicked(treeModel()->itemId(index)); });
    // Opening or closing a folder empties the list on every file system but NTFS.
    auto emptyListOnExpand = [this](const QModelIndex&) {
        // Skipped while busy(), so a list being filled by a running job is not emptied part way
        // through.
        if (view() && view()->kind() != FileSystemKind::Ntfs && !busy()) listModel()->clear();
    };
    connect(tree(), &QTreeView::expanded, this, emptyListOnExpand);
    connect(tree(), &QTreeView::collapsed, this, emptyListOnExpand);
}

bool VolumeScanDlg::eventFilter(QObject* watched, QEvent* event) {
    // In the search box Enter searches: the key users press there. The page
    // swallows Enter elsewhere, so it never presses a default button.
    if (watched == m_searchEdit && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (m_searchButton->isEnabled()) search();
            return true;
        }
    }
    return BrowseSavePage::eventFilter(watched, event);
}

// Only Search is switched here; the base handles the rest around a job.
void VolumeScanDlg::setPageInputsEnabled(bool enabled) { m_searchButton->setEnabled(enabled); }

// The tree's first top-level item is the volume root. 0 means there is no root yet, for example
// before the scan has added anything.
TreeItemId VolumeScanDlg::rootItem() const {
    std::vector<TreeItemId> top = m_tree.topLevel();
    return top.empty() ? 0 : top.front();
}

void VolumeScanDlg::invalidDrive() {
    setStatus(QString::fromLatin1(kNotValidDriveStatus));
    backButton()->setEnabled(true);
    context().dialogs.showMessage(kNotValidDriveMessage);
}

void VolumeScanDlg::startScan() {
    m_scanBusy = true;
    std::optional<FileSystemKind> kind = fileSystemKind(m_volume.fileSystem);
    // An unknown file system name, or a kind whose row has no open entry, stops here before the
    // image reader is touched.
    if (!kind || !rowOf(*kind).open) return invalidDrive();
    WizardState& state = context().state;
    if (!state.imageReader) {
        context().dialogs.showMessage(kRestartMessage);
        // Back stays a way out: the pages before can open the image again.
        backButton()->setEnabled(true);
        return;
    }
    if (*kind == FileSystemKind::Ntfs) setStatus(QStringLiteral("ntfs partition selected...."));
    if (*kind == FileSystemKind::HfsPlus) setStatus(QStringLiteral("HFS+ partition selected...."));
    // runScan starts only when m_scan.open succeeds on the shared image reader with the state's
    // reader options.
    if (!m_scan.open(*state.imageReader, m_volume, m_mode, state.readerOptions())) return invalidDrive();
    runScan();
}

// Opens the scan on the locator and the chosen structure instead of on the image reader and the
// volume record.
void VolumeScanDlg::scanAdvanced(StructureLocator& locator, const StructureChoice& choice) {
    m_scanBusy = true;
    if (!context().state.imageReader) {
        context().dialogs.showMessage(kRestartMessage);
        backButton()->setEnabled(true);
        return;
    }
    if (fileSystemKind(m_volume.fileSystem) == FileSystemKind::Ntfs) setStatus(QStringLiteral("ntfs partition selected...."));
    m_scan.open(locator, choice);
    runScan();
}

// The scan takes ownership of a view built elsewhere and runs it without opening anything.
void VolumeScanDlg::scanWith(std::unique_ptr<FileSystemView> view) {
    m_scanBusy = true;
    m_scan.adopt(std::move(view));
    runScan();
}

// All three starts end here. The list model is pointed at the same view the scan fills, and the
// view's checkpoint is given to the job.
void VolumeScanDlg::runScan() {
    listModel()->setView(view());
    beginJob(Job::Scan, {&view()->checkpoint()});
    // The timer runs for as long as the scan does; scanEnded stops it.
    refreshTimer()->start();
    worker().start([this] {
        const ScanEnding ending = m_scan.run();
        // The last progress is passed on before the ending is posted. The ending is then copied
        // into the posted call, so only the GUI thread acts on the result.
        workerProgress().flush();
        mailbox().post([this, ending] { scanEnded(ending); });
    });
}

void VolumeScanDlg::scanEnded(const ScanEnding& ending) {
    refreshTimer()->stop();
    // After the timer stops, one full refresh shows everything the scan added.
    treeModel()->refreshAll();
    if (TreeItemId root = rootItem()) tree()->expand(treeModel()->indexOf(root));
    endJob();
    m_scanBusy = false;
    // The destructor emits workFinished on every return below, after any message call has
    // returned.
    struct Finished {
        VolumeScanDlg* page;
        ~Finished() { emit page->workFinished(); }
    } finished{this};
    const bool found = ending.found, stopped = ending.stopped;
    // With no view there is no kind, so the endings fall back to a default ScanEndings.
    const std::optional<FileSystemKind> kind = view() ? view()->kind() : std::nullopt;
    const ScanEndings endings = kind ? rowOf(*kind).endings : ScanEndings{};
    const bool advanced = m_mode == RecoveryMode::Advanced;
    if (!found && !stopped && endings.refusal == EndingText::RunEnded) {
        // The HFS+ reader names no format of its own: the status says the run ended.
        setStatus(QString::fromLatin1(kHfsAbortedText));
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
        setStatus(QString::fromLatin1(refusal));
        context().dialogs.showMessage(refusal);
        return;
    }
    const char* ending_ = stopped ? kScanStoppedText : kScanDoneText;
    // The status line says the ending before its message shows, so no
    // reader's status stands behind the message.
    setStatus(QString::fromLatin1(ending_));
    // One message per ending: a reader's own "done..." notice comes in the same box.
    const bool notice = !stopped && !advanced && endings.doneNotice;
    // For example, a finished Standard scan whose row sets doneNotice shows "done..." and the done
    // text in one box; a stopped scan shows only kScanStoppedText.
    context().dialogs.showMessage(notice ? std::string("done...\n\n") + ending_ : std::string(ending_));
    // Set after the message, so this text replaces the ending on the status line.
    if (!stopped && !advanced && endings.processingDone) setStatus(QStringLiteral("Processing done..."));
}

// Returns true after telling the user, while a base job or a scan is running; every caller returns
// at once on true.
bool VolumeScanDlg::refuseWhileBusy() {
    if (!busy() && !m_scanBusy) return false;
    context().dialogs.showMessage(kWaitForOtherProcess);
    return true;
}

// Children load on demand. The tree is refreshed and repainted only when loadChildren returns
// true.
bool VolumeScanDlg::loadFolder(TreeItemId item) {
    if (!view() || busy()) return false;
    if (!loadChildren(m_tree, item, *view())) return false;
    treeModel()->refresh(item);
    tree()->viewport()->update();
    return true;
}

// A file item gives one row for itself. A folder gives one row for each direct child that is a
// file with an entry of zero or more, leaving out subfolders and items without an entry. An
// unknown id gives no rows.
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

// A single click shows full rows; a double click on a folder shows names only.
void VolumeScanDlg::labelClicked(TreeItemId item) {
    if (!view() || busy()) return;
    loadFolder(item);
    listModel()->showFolderRows(fileRows(item, false));
}

void VolumeScanDlg::expandRequested(TreeItemId item) { loadFolder(item); }

void VolumeScanDlg::doubleClicked(TreeItemId item) {
    if (!view()) return;
    std::optional<BrowseTree::Item> found = m_tree.item(item);
    if (!found) return;
    if (found->folder) {
        if (busy()) return;
        loadFolder(item);
        listModel()->showFolderRows(fileRows(item, true));
        return;
    }
    // A double-clicked file is saved at once. An entry below zero marks an item with nothing to
    // read.
    if (refuseWhileBusy() || found->entry < 0) return;
    // The folder is asked for only when none is set yet; cancelling the chooser ends the save.
    if (outputFolder().isEmpty() && !chooseOutputFolder(kChooseFolderTitle)) return;
    SaveTarget target;
    target.kind = SaveTarget::Kind::File;
    target.entry = found->entry;
    target.path = treePath(item);
    runSave(*view(), std::move(target));
}

std::string VolumeScanDlg::treePath(TreeItemId item) const {
    std::string path;
    TreeItemId root = rootItem();
    // Walks up through the parents to just below the root, prepending each name. For example, root
    // > Docs > a.txt gives /Docs/a.txt, and the root itself gives an empty path. An unknown parent
    // ends the walk there.
    for (std::optional<BrowseTree::Item> at = m_tree.item(item); at && item != root; at = m_tree.item(item)) {
        path = "/" + at->text + path;
        item = at->parent;
    }
    return path;
}

std::optional<SaveTarget> VolumeScanDlg::planSave() {
    TreeItemId root = rootItem();
    EntryPicks picks = checkedEntries(m_tree, root);
    // Checked rows of the list are added only while it shows search results. Each row passes its
    // entry together with the folders of its hit.
    if (listModel()->showsSearchResults())
        for (int row = 0; row < listModel()->rowCount(); ++row)
            if (listModel()->rowChecked(row)) {
                const FileRow& r = listModel()->rows()[static_cast<std::size_t>(row)];
                pickEntry(picks, r.entry, r.folders);
            }
    // Checked items take precedence. Without them, the current tree item decides, and the root
    // stands for the whole volume.
    if (!picks.empty()) return SaveTarget::checked(std::move(picks));
    TreeItemId selected = tree()->currentItem();
    std::optional<BrowseTree::Item> item = m_tree.item(selected);
    if (!item) {
        context().dialogs.showMessage(kChooseWhatToSave);
        return std::nullopt;
    }
    if (selected == root) return SaveTarget::volume();
    if (item->entry < 0) {
        context().dialogs.showMessage(kChooseWhatToSave);
        return std::nullopt;
    }
    SaveTarget target;
    // The kind comes from the view's entry, not from the tree item's folder flag.
    target.kind = view()->isFolder(item->entry) ? SaveTarget::Kind::Folder : SaveTarget::Kind::File;
    target.entry = item->entry;
    target.path = treePath(selected);
    return target;
}

void VolumeScanDlg::save() {
    if (refuseWhileBusy() || !view()) return;
    std::optional<SaveTarget> target = planSave();
    if (!target || !chooseOutputFolder(kChooseFolderTitle)) return;
    const SaveAmount amount = measure(*view(), *target);
    std::string question;
    // Only checked and folder saves ask with a file count. A single file passes an empty question
    // to confirmSave.
    if (target->kind != SaveTarget::Kind::File)
        question = std::string(target->kind == SaveTarget::Kind::Checked ? kCheckedCountQuestion : kFolderCountQuestion) +
                   unsignedText(amount.files) + " .do u want to continue dumping these files..?";
    if (!confirmSave(question, amount)) return;
    runSave(*view(), std::move(*target));
}

void VolumeScanDlg::saveEnded(const SaveTarget& target, const SaveSummary& summary) {
    UserDialogs& dialogs = context().dialogs;
    if (target.kind == SaveTarget::Kind::File) {
        // A single-file save reads only its first report. A non-empty savedAs gives the path under
        // the output folder; otherwise the report's reason is shown, or a fixed text when there is
        // no report.
        const FileReport* report = summary.reports.empty() ? nullptr : &summary.reports.front();
        if (report && !report->savedAs.empty()) {
            std::string where = outputFolder().toStdString() + "/" + report->savedAs;
            setStatus(QString::fromStdString("saved " + where));
            dialogs.showMessage("file is dumped in path  :  " + where + "   ", MessageIcon::NoIcon);
        } else {
            std::string why = report ? report->reason : std::string("nothing was written");
            setStatus(QString::fromStdString("The file was not saved: " + why));
            dialogs.showMessage("The file was not saved: " + why, MessageIcon::Warning);
        }
        return;
    }
    showSaveEnding(summary, saveOutcomeText(summary));
}

void VolumeScanDlg::search() {
    if (refuseWhileBusy() || !view()) return;
    const std::string pattern = m_searchEdit->text().toStdString();
    // An empty pattern shows an empty result list and reports the search finished without starting
    // the worker.
    if (pattern.empty()) {
        listModel()->startSearchResults();
        setStatus(QString::fromLatin1(kSearchFinished));
        context().dialogs.showMessage(kSearchFinished, MessageIcon::NoIcon);
        return;
    }
    // A pattern the search refuses leaves the results shown before.
    if (!NamePattern::search(pattern)) {
        context().dialogs.showMessage(kPatternRefused, MessageIcon::NoIcon);
        return;
    }
    listModel()->startSearchResults();
    beginJob(Job::Search, {&view()->checkpoint()});
    // The view pointer and root name are copied into the worker call, and the root name is
    // prefixed to each hit's path.
    worker().start([this, pattern, view = view(), root = context().state.rootName] {
        SearchRows rows(mailbox(), listModel());
        SearchOutcome outcome = searchFiles(*view, pattern, workerProgress(), [&](const SearchHit& hit) {
            FileRow row;
            row.entry = hit.entry;
            row.name = QString::fromStdString(root + hit.path);
            row.folders = hit.folders;
            row.deleted = view->isDeleted(hit.entry);
            row.texts = view->texts(hit.entry);
            rows.add(std::move(row));
        });
        // Posts the last partial batch, which add() has not sent.
        rows.flush();
        bool stopped = outcome.stopped;
        workerProgress().flush();
        bool accepted = outcome.patternAccepted;
        std::size_t found = outcome.hits.size();
        // Only counts and flags cross back here, because the rows have already gone in batches.
        mailbox().post([this, accepted, found, stopped] { searchEnded(accepted, found, stopped); });
    });
}

void VolumeScanDlg::searchEnded(bool accepted, std::size_t found, bool stopped) {
    endJob();
    struct Finished {
        VolumeScanDlg* page;
        ~Finished() { emit page->workFinished(); }
    } finished{this};
    // The worker's own search can refuse a pattern that passed the check made before it started.
    if (!accepted) {
        context().dialogs.showMessage(kPatternRefused, MessageIcon::NoIcon);
        return;
    }
    // For example, 1 gives "1 file matches" and 3 gives "3 files match".
    const std::string matches = unsignedText(found) + (found == 1 ? " file matches" : " files match");
    if (stopped) {
        std::string text = "Search stopped: " + unsignedText(found) + " files found";
        setStatus(QString::fromStdString(text));
        context().dialogs.showMessage(text, MessageIcon::NoIcon);
        return;
    }
    // The ending gives the number of matches beside its own text.
    setStatus(QString::fromStdString(std::string(kSearchFinished) + ": " + matches));
    context().dialogs.showMessage(std::string(kSearchFinished) + "\n\n" + matches, MessageIcon::NoIcon);
}

} // namespace imagrex
