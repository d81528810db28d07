/*
 * Holds what the scan and raw recovery pages share: it builds their tree and list, work row,
 * status line and Back and Save buttons, and runs one job at a time on m_worker. Pause, Resume and
 * Stop act only on the checkpoints a job hands to beginJob. The worker reports to a QueuedProgress
 * built over the page's mailbox and its WorkProgress, and it posts its ending back through the
 * mailbox, so endJob and saveEnded run on the GUI thread. addBrowsePane and addWorkRows must run
 * before beginJob, which uses the widgets they make.
 */
#include "app/BrowseSavePage.h"

#include "app/BrowsePane.h"
#include "app/CCheckListCtrl.h"
#include "app/CXHtmlTree.h"
#include "core/Checkpoint.h"
#include "core/FileSystemView.h"
#include "core/NumberText.h"
#include "core/TextFormat.h"
#include "core/UserDialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <initializer_list>

namespace imagrex {

namespace {

// The refresh timer's tick; each timeout calls refreshAll on the tree model once addBrowsePane has
// connected it.
constexpr int kRefreshMilliseconds = 250;

// Clamps to INT64_MAX so the signed conversion can never turn negative; for example, UINT64_MAX
// shows as INT64_MAX bytes.
std::string sizeText(std::uint64_t bytes) {
    return formatSizeText(std::int64_t(std::min<std::uint64_t>(bytes, std::uint64_t(INT64_MAX))));
}

} // namespace

// The progress a page shows: statuses and details only while work runs, so
// a status the reader sends on its way out (or while a folder is opened
// after the work ended) never stands after the work's own ending.
class BrowseSavePage::WorkProgress final : public ProgressSink {
public:
    // Keeps the page so that statuses can be checked against busy().
    explicit WorkProgress(BrowseSavePage& page) : m_page(page) {}
    // The widgets that show it, once the page has made them.
    void attach(QProgressBar* bar, QLabel* status, QLabel* detail) { m_shown.emplace(bar, status, detail); }
    // Range and position pass through whenever widgets are attached, even after the work has
    // ended; only texts are held back.
    void setRange(std::int64_t low, std::int64_t high) override {
        if (m_shown) m_shown->setRange(low, high);
    }
    void setPos(std::int64_t position) override {
        if (m_shown) m_shown->setPos(position);
    }
    void setStatus(const std::string& text) override {
        if (m_shown && m_page.busy()) m_shown->setStatus(text);
    }
    void setDetail(const std::string& text) override {
        if (m_shown && m_page.busy()) m_shown->setDetail(text);
    }

private:
    BrowseSavePage& m_page;
    // Stays empty until attach, so reports made before addWorkRows are dropped.
    std::optional<WidgetProgress> m_shown;
};

// m_mailbox and m_shownProgress must exist before m_progress, which is built over both.
BrowseSavePage::BrowseSavePage(WizardContext& context, QWidget* opener) : WizardPage(context, opener, true) {
    swallowEnterAndEscape();
    m_mailbox = new GuiMailbox(this);
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(kRefreshMilliseconds);
    m_shownProgress = std::make_unique<WorkProgress>(*this);
    m_progress = std::make_unique<QueuedProgress>(*m_mailbox, *m_shownProgress);
}

// Views and models are children of the page, so Qt would otherwise destroy them in ~QWidget, after
// m_tree is gone; deleting them here runs that teardown while the tree is still there.
BrowseSavePage::~BrowseSavePage() {
    stopWorkAndWait();
    // The views go before the tree their models read.
    delete m_treeView;
    delete m_listView;
    delete m_treeModel;
    delete m_listModel;
}

void BrowseSavePage::stopWorkAndWait() {
    // The worker ends at its next checkpoint: the reader's loops, a save and
    // a search all test one.
    for (Checkpoint* checkpoint : m_running) {
        checkpoint->requestStop();
        // The resume wakes a paused worker so that it reaches the stop instead of waiting forever.
        checkpoint->resume();
    }
    m_worker.join();
    // What they belong to may go now: the page's own members go first.
    m_running.clear();
}

void BrowseSavePage::addBrowsePane(int treeStretch, int listStretch) {
    // The models are parented to this page and the views to the splitter.
    BrowsePane pane = makeBrowsePane(this, m_tree, treeStretch, listStretch);
    m_treeView = pane.tree;
    m_treeModel = pane.treeModel;
    m_listView = pane.list;
    m_listModel = pane.listModel;
    content()->addWidget(pane.split, 1);
    // Only connected here; the timer ticks only once a page starts it.
    connect(m_refreshTimer, &QTimer::timeout, m_treeModel, &BrowseTreeModel::refreshAll);
}

void BrowseSavePage::addWorkRows(const QString& firstStatus) {
    PauseRow progress = addPauseRow();
    m_progressBar = progress.bar;
    m_pauseButton = progress.pause;
    m_resumeButton = progress.resume;
    m_stopButton = progress.stop;
    // Nothing is paused yet, so only Pause can be pressed.
    m_resumeButton->setEnabled(false);

    auto* statusRow = new QHBoxLayout;
    m_status = new QLabel(firstStatus, this);
    m_status->setObjectName("statusLine");
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_fileSize = new QLabel(this);
    m_fileSize->setObjectName("fileSize");
    statusRow->addWidget(m_status, 1);
    statusRow->addWidget(m_fileSize);
    content()->addLayout(statusRow);

    connect(m_pauseButton, &QPushButton::clicked, this, &BrowseSavePage::pause);
    connect(m_resumeButton, &QPushButton::clicked, this, &BrowseSavePage::resume);
    connect(m_stopButton, &QPushButton::clicked, this, &BrowseSavePage::stop);
    // The bar, m_status and m_fileSize now receive the worker's range, status and detail.
    m_shownProgress->attach(m_progressBar, m_status, m_fileSize);
}

void BrowseSavePage::addSaveNavigation() {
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
    // Only Back is connected here.
    connect(m_back, &QPushButton::clicked, this, &BrowseSavePage::goBack);
}

void BrowseSavePage::setStatus(const QString& text) { m_status->setText(text); }

// Search only greys the tree so it stays readable; other jobs disable it; treeUsable leaves both
// views as they are.
void BrowseSavePage::beginJob(Job job, std::vector<Checkpoint*> checkpoints, bool treeUsable) {
    m_job = job;
    m_treeUsable = treeUsable;
    m_running = std::move(checkpoints);
    m_listModel->setViewBusy(true);
    if (!treeUsable) {
        if (job == Job::Search) m_treeView->setGreyed(true);
        else m_treeView->setEnabled(false);
        m_listView->setEnabled(false);
    }
    // With Back disabled the page cannot be left mid-job; goBack also checks busy().
    for (QWidget* w : std::initializer_list<QWidget*>{m_saveButton, m_back}) w->setEnabled(false);
    setPageInputsEnabled(false);
    showWorkRow(true);
    m_progressBar->setValue(0);
    m_pauseButton->setEnabled(true);
    m_resumeButton->setEnabled(false);
    m_stopButton->setEnabled(true);
}

void BrowseSavePage::showWorkRow(bool shown) {
    for (QWidget* w : std::initializer_list<QWidget*>{m_progressBar, m_pauseButton, m_resumeButton, m_stopButton})
        w->setVisible(shown);
}

void BrowseSavePage::endJob() {
    // The worker has already posted its ending, so this join waits only for it to finish
    // returning.
    m_worker.join();
    const Job ended = m_job;
    m_job = Job::None;
    // A stop ended that work only: the next work starts afresh.
    for (Checkpoint* checkpoint : m_running) checkpoint->clearStop();
    m_running.clear();
    m_listModel->setViewBusy(false);
    if (!m_treeUsable) {
        if (ended == Job::Search) m_treeView->setGreyed(false);
        else m_treeView->setEnabled(true);
        m_listView->setEnabled(true);
    }
    // treeUsable applies to one job only; the next beginJob sets it again.
    m_treeUsable = false;
    for (QWidget* w : std::initializer_list<QWidget*>{m_saveButton, m_back}) w->setEnabled(true);
    setPageInputsEnabled(true);
    showWorkRow(false);
    // Clears the detail the last reported file left behind.
    m_fileSize->clear();
}

void BrowseSavePage::pause() {
    // Clicks arriving after the job ended, or for a job without checkpoints, do nothing.
    if (!busy() || m_running.empty()) return;
    for (Checkpoint* checkpoint : m_running) checkpoint->pause();
    // One Pause holds the work; Resume is the only way on.
    m_pauseButton->setEnabled(false);
    m_resumeButton->setEnabled(true);
    setStatus(QString::fromLatin1(kPauseStatus));
}

void BrowseSavePage::resume() {
    if (!busy() || m_running.empty()) return;
    for (Checkpoint* checkpoint : m_running) checkpoint->resume();
    m_pauseButton->setEnabled(true);
    m_resumeButton->setEnabled(false);
    setStatus(QString::fromLatin1(kResumeStatus));
}

QString BrowseSavePage::stopStatus() const {
    return QString::fromLatin1(kStopStatus);
}

void BrowseSavePage::stop() {
    if (!busy() || m_running.empty()) return;
    for (Checkpoint* checkpoint : m_running) {
        checkpoint->requestStop();
        checkpoint->resume(); // a paused worker ends too
    }
    m_pauseButton->setEnabled(false);
    m_resumeButton->setEnabled(false);
    m_stopButton->setEnabled(false);
    // stopStatus is virtual so a page can word its own stop message.
    setStatus(stopStatus());
}

void BrowseSavePage::goBack() {
    if (busy()) return;
    returnToOpener();
}

bool BrowseSavePage::chooseOutputFolder(const std::string& title) {
    m_outputFolder = QString::fromStdString(context().dialogs.chooseFolder(title));
    // A cancelled or blank choice counts as none; the folder is cleared so openOutputFolder does
    // nothing.
    if (m_outputFolder.trimmed().isEmpty()) {
        m_outputFolder.clear();
        context().dialogs.showMessage(kSelectOutputFolder);
        return false;
    }
    return true;
}

// Two questions in order: a warning when free space is known and too small, then the question with
// sizes. For example, 10 GB to save with 4 GB free warns first, and No returns false. An empty
// question returns true after the warning alone, and unknown free space gives no warning.
bool BrowseSavePage::confirmSave(const std::string& question, const SaveAmount& amount) {
    const std::string folder = m_outputFolder.toStdString();
    const std::optional<std::uint64_t> free = freeBytesAt(folder);
    std::string sizes = "Total size: " + sizeText(amount.bytes);
    if (free) sizes += "; free at " + folder + ": " + sizeText(*free);
    if (free && amount.bytes > *free &&
        !context().dialogs.askYesNo("The files to save need " + sizeText(amount.bytes) + " but only " + sizeText(*free) +
                                        " is free at " + folder +
                                        ": the save cannot fit, and the files after the first that does not fit are "
                                        "not written.\n\nSave anyway?",
                                    MessageIcon::Warning))
        return false;
    if (question.empty()) return true;
    return context().dialogs.askYesNo(question + "\n\n" + sizes, MessageIcon::NoIcon);
}

// A separate quiet RecoverJob is used, so measuring touches neither m_save nor the page's
// progress.
SaveAmount BrowseSavePage::measure(FileSystemView& view, const SaveTarget& target) {
    NullProgress quiet;
    RecoverJob counter(view, quiet);
    return counter.measure(target);
}

void BrowseSavePage::runSave(FileSystemView& view, SaveTarget target, std::optional<ReportColumns> more) {
    // Both the save's checkpoint and the view's are handed over, so a stop reaches reads inside
    // the view as well. m_save lives until the posted ending resets it.
    m_save = std::make_unique<RecoverJob>(view, *m_progress);
    beginJob(Job::Save, {&m_save->checkpoint(), &view.checkpoint()});
    setStatus({});
    m_lastReport.clear();
    m_reportFailure.clear();
    // The folder is copied as it stands now, so later changes to m_outputFolder do not affect this
    // save.
    m_worker.start([this, target = std::move(target), more = std::move(more), out = m_outputFolder.toStdString()] {
        SaveSummary summary = m_save->run(target, out);
        // The same report the command line writes, beside the saved files.
        std::string report, failure;
        if (!summary.reports.empty()) {
            report = writeReportBeside(out, kReportFileName,
                                       reportText(summary.reports, ReportFormat::Csv, more ? &*more : nullptr), failure);
        }
        // Hands on the progress queued by the save before its ending is posted.
        m_progress->flush();
        // Runs on the GUI thread: the page takes input again before saveEnded shows the outcome.
        m_mailbox->post([this, target, summary = std::move(summary), report, failure] {
            endJob();
            m_save.reset();
            m_lastReport = report;
            m_reportFailure = failure;
            // The view's stop ended this save only: its next work starts afresh.
            struct Finished {
                BrowseSavePage* page;
                // The destructor emits workFinished after saveEnded returns, even when saveEnded
                // leaves by an exception.
                ~Finished() { emit page->workFinished(); }
            } finished{this};
            saveEnded(target, summary);
        });
    });
}

void BrowseSavePage::showSaveEnding(const SaveSummary& summary, const std::string& firstLine) {
    setStatus(QString::fromStdString(firstLine));
    std::string text = firstLine;
    // Name the first file that was not written, and why.
    for (const FileReport& report : summary.reports)
        if (report.outcome == FileOutcome::Failed || report.outcome == FileOutcome::Damaged) {
            text += "\n\n" + std::string(report.outcome == FileOutcome::Failed ? "Not written: " : "Damaged: ") +
                    report.path + " (" + report.reason + ")";
            break;
        }
    text += "\n\nSaved in: " + m_outputFolder.toStdString();
    if (!m_lastReport.empty()) text += "\nReport: " + m_lastReport;
    else if (!m_reportFailure.empty()) text += "\nNo report: " + m_reportFailure;
    // The message is a warning whenever any file was not fully written.
    const MessageIcon icon = summary.allWritten() ? MessageIcon::Information : MessageIcon::Warning;
    if (context().dialogs.showMessageOffering(text, kOpenFolder, icon)) openOutputFolder();
}

void BrowseSavePage::openOutputFolder() {
    if (m_outputFolder.isEmpty()) return;
    context().dialogs.openUrl(QUrl::fromLocalFile(m_outputFolder).toString().toStdString());
}

} // namespace imagrex
