#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "browse/BrowseTree.h"
#include "jobs/RecoverJob.h"
#include "jobs/SaveReport.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace imagrex {

class BrowseTreeModel;
class CCheckListCtrl;
class CXHtmlTree;
class Checkpoint;
class FileListModel;
class FileSystemView;

inline constexpr const char* kPauseStatus = "Pause button pressed";
inline constexpr const char* kResumeStatus = "Resume button pressed";
inline constexpr const char* kStopStatus = "stop button pressed.Please wait for the process to be stopped.";
inline constexpr const char* kSelectOutputFolder = "Please select valid output folder";
inline constexpr const char* kOpenFolder = "Open folder";
// The report a save of the wizard writes beside the files it saved.
inline constexpr const char* kReportFileName = "recovery-report.csv";

// What the scan page and the raw recovery page share: a check-box tree and
// a file list over one BrowseTree, the progress bar with Pause, Resume and
// Stop, the status line, Back and Save, and the one worker that runs the
// page's work (a scan, a search, a save) at a time. While work runs the tree
// and list take no input. A save runs the recover job on the worker, counts
// its progress in bytes, writes the report beside the saved files and ends
// with one message that names the folder and offers to open it.
class BrowseSavePage : public WizardPage {
    Q_OBJECT
public:
    BrowseSavePage(WizardContext& context, QWidget* opener);
    ~BrowseSavePage() override;

    // A worker runs, or its end has not been shown yet.
    bool busy() const { return m_job != Job::None; }
    BrowseTree& browseTree() { return m_tree; }
    const QString& outputFolder() const { return m_outputFolder; }
    // The report the last save wrote ("" when it wrote none).
    const std::string& lastReport() const { return m_lastReport; }

    CXHtmlTree* tree() const { return m_treeView; }
    BrowseTreeModel* treeModel() const { return m_treeModel; }
    CCheckListCtrl* list() const { return m_listView; }
    FileListModel* listModel() const { return m_listModel; }
    QProgressBar* progressBar() const { return m_progressBar; }
    QPushButton* pauseButton() const { return m_pauseButton; }
    QPushButton* resumeButton() const { return m_resumeButton; }
    QPushButton* stopButton() const { return m_stopButton; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* saveButton() const { return m_saveButton; }
    QLabel* statusLabel() const { return m_status; }
    QLabel* fileSizeLabel() const { return m_fileSize; }

    void pause();
    void resume();
    void stop();
    void goBack();

signals:
    // A scan, save or search has ended and its messages have been shown.
    void workFinished();

protected:
    enum class Job { None, Scan, Save, Search };
    Job job() const { return m_job; }

    // The page's rows, added in the order they stand below its own.
    void addBrowsePane(int treeStretch, int listStretch);
    void addWorkRows(const QString& firstStatus = {});
    void addSaveNavigation();

    // Work starts: the tree and list take no input (a search leaves the tree
    // readable, greyed; treeUsable leaves it as it is, for a carving that
    // shows its finds as they come), Pause, Resume and Stop act on the
    // checkpoints.
    void beginJob(Job job, std::vector<Checkpoint*> checkpoints, bool treeUsable = false);
    // The worker has handed over its end: the page takes input again.
    void endJob();
    // The progress bar with Pause, Resume and Stop: shown while work runs.
    void showWorkRow(bool shown);
    // The page's own controls, besides Back and Save, as work starts and ends.
    virtual void setPageInputsEnabled(bool enabled) { (void)enabled; }
    virtual QString stopStatus() const;

    void setStatus(const QString& text);
    GuiMailbox& mailbox() { return *m_mailbox; }
    // The progress a worker reports to; its statuses show only while work runs.
    QueuedProgress& workerProgress() { return *m_progress; }
    PageWorker& worker() { return m_worker; }
    QTimer* refreshTimer() const { return m_refreshTimer; }

    // Asks for the output folder; false, after saying so, when none was chosen.
    bool chooseOutputFolder(const std::string& title);
    // The question before a save: the question's own text, then the files'
    // total size and the space free at the output folder. A save that cannot
    // fit is warned of first. True to go on.
    bool confirmSave(const std::string& question, const SaveAmount& amount);
    // Measures what a save of the target writes (on the GUI thread: only the
    // scanned entries are read).
    SaveAmount measure(FileSystemView& view, const SaveTarget& target);
    // Saves the target on the worker into the output folder; saveEnded has
    // the outcome on the GUI thread.
    void runSave(FileSystemView& view, SaveTarget target, std::optional<ReportColumns> more = std::nullopt);
    virtual void saveEnded(const SaveTarget& target, const SaveSummary& summary) = 0;
    // The ending of a save of several files: firstLine, then where the files
    // and the report went, in one message offering to open the folder.
    void showSaveEnding(const SaveSummary& summary, const std::string& firstLine);
    // Opens the output folder in the desktop's file manager.
    void openOutputFolder();

    // Stops the running work and waits for the worker. A page calls it first
    // in its destructor, before its own members the worker uses go.
    void stopWorkAndWait();

    // Items the scan fills while the worker runs are shown by the refresh timer.
    BrowseTree m_tree;

private:
    QString m_outputFolder;
    std::string m_lastReport;
    std::string m_reportFailure;
    Job m_job = Job::None;
    bool m_treeUsable = false;
    std::vector<Checkpoint*> m_running; // the checkpoints Pause, Resume and Stop act on
    std::unique_ptr<RecoverJob> m_save;

    CXHtmlTree* m_treeView = nullptr;
    BrowseTreeModel* m_treeModel = nullptr;
    CCheckListCtrl* m_listView = nullptr;
    FileListModel* m_listModel = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_pauseButton = nullptr;
    QPushButton* m_resumeButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_fileSize = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_saveButton = nullptr;
    QTimer* m_refreshTimer = nullptr;

    GuiMailbox* m_mailbox = nullptr;
    class WorkProgress;
    std::unique_ptr<WorkProgress> m_shownProgress;
    std::unique_ptr<QueuedProgress> m_progress;
    PageWorker m_worker; // last: it goes first, after the destructor has stopped it
};

} // namespace imagrex
