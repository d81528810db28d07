#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "browse/BrowseOperations.h"
#include "browse/BrowseTree.h"
#include "core/RecoveryModes.h"
#include "core/VolumeRecord.h"

#include <QString>

#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace imagrex {

class BrowseTreeModel;
class CCheckListCtrl;
class CXHtmlTree;
class FileListModel;
class FileSystemView;
class StructureLocator;
struct StructureChoice;
struct FileRow;

inline constexpr const char* kScanDoneText = "Scanning processing done.Select save button to save the data.";
inline constexpr const char* kScanStoppedText =
    "Scan stopped. The tree shows what was found so far; select save button to save it.";
inline constexpr const char* kNothingFoundText = "No files or folders of this file system were found on the volume.";
inline constexpr const char* kNotFat32Message = "Selected Drive is not in Fat32 Format";
inline constexpr const char* kNotFat16Message = "Selected Drive is not in Fat16 Format";
inline constexpr const char* kNotExFatMessage = "Selected Drive is not in exFat Format";
inline constexpr const char* kHfsAbortedText = "Running process Aborted....";
inline constexpr const char* kNotValidDriveMessage = "not a valid drive.";
inline constexpr const char* kNotValidDriveStatus = "Not a valid Drive .Go back";
inline constexpr const char* kRestartMessage = "Please Restart the program to re begin necessary initialization...";
inline constexpr const char* kWaitForOtherProcess = "Please wait for other process to complete";
inline constexpr const char* kSelectOutputFolder = "Please select valid output folder";
inline constexpr const char* kChooseWhatToSave = "Please select a folder in the tree, or check the files and folders to save.";
inline constexpr const char* kSearchFinished = "Searching Finished";
inline constexpr const char* kPauseStatus = "Pause button pressed";
inline constexpr const char* kResumeStatus = "Resume button pressed";
inline constexpr const char* kStopStatus = "stop button pressed.Please wait for the process to be stopped.";

// The scan page: reads the chosen volume with the reader of its file system
// on the page's worker, fills the check-box tree with what it found, and
// lets the user browse, check, search and save. One worker runs at a time
// (the scan, a save or a search); while it runs the tree and list take no
// input and Pause, Resume and Stop act on it.
class VolumeScanDlg : public WizardPage {
    Q_OBJECT
public:
    VolumeScanDlg(WizardContext& context, QWidget* opener, const VolumeRecord& volume, RecoveryMode mode);
    ~VolumeScanDlg() override;

    // Chooses the reader by the volume's file system and starts the scan.
    void startScan();
    // Scans with a view opened elsewhere, whose scan fills browseTree().
    void scanWith(std::unique_ptr<FileSystemView> view);
    // The Advanced mode: parses from the choice made on the structure choice
    // page, with that page's reader (which outlives this page).
    void scanAdvanced(StructureLocator& locator, const StructureChoice& choice);

    // A worker (scan, save or search) runs, or its end has not been shown yet.
    bool busy() const { return m_job != Job::None; }
    bool scanBusy() const { return m_scanBusy; }
    BrowseTree& browseTree() { return m_tree; }
    TreeItemId rootItem() const;
    FileSystemView* view() const { return m_view.get(); }
    const QString& outputFolder() const { return m_outputFolder; }

    CXHtmlTree* tree() const { return m_treeView; }
    BrowseTreeModel* treeModel() const { return m_treeModel; }
    CCheckListCtrl* list() const { return m_listView; }
    FileListModel* listModel() const { return m_listModel; }
    QLineEdit* volumeData() const { return m_volumeData; }
    QLineEdit* searchEdit() const { return m_searchEdit; }
    QPushButton* searchButton() const { return m_searchButton; }
    QPushButton* saveButton() const { return m_saveButton; }
    QPushButton* pauseButton() const { return m_pauseButton; }
    QPushButton* resumeButton() const { return m_resumeButton; }
    QPushButton* stopButton() const { return m_stopButton; }
    QPushButton* backButton() const { return m_back; }
    QProgressBar* progressBar() const { return m_progressBar; }
    QLabel* statusLabel() const { return m_status; }
    QLabel* fileSizeLabel() const { return m_fileSize; }

    // The page's commands, also reachable from tests.
    void pause();
    void resume();
    void stop();
    void save();
    void search();
    void goBack();
    // A press on an item's label: loads a folder's children and lists its files.
    void labelClicked(TreeItemId item);
    // A folder opened by its expand button.
    void expandRequested(TreeItemId item);
    // A double click: a folder is loaded and its files listed by name; a file is saved.
    void doubleClicked(TreeItemId item);

signals:
    // A scan, save or search has ended and its messages have been shown.
    void workFinished();


private:
    enum class Job { None, Scan, Save, Search };
    // What a save writes.
    struct SavePlan {
        enum class Kind { Checked, Volume, Folder, File } kind = Kind::Folder;
        EntryPicks picks;
        FileSystemView::Entry entry = -1;
        std::string path; // "/"-separated from the volume root
    };

    void buildControls();
    void invalidDrive();
    bool refuseWhileBusy();
    void beginJob(Job job, std::vector<Checkpoint*> checkpoints);
    void endJob();
    void scanEnded(bool found, bool stopped);
    bool loadFolder(TreeItemId item);
    std::vector<FileRow> fileRows(TreeItemId folder, bool namesOnly) const;
    std::string treePath(TreeItemId item) const;
    std::optional<SavePlan> planSave();
    bool chooseOutputFolder();
    void runSave(SavePlan plan);
    void saveEnded(const SavePlan& plan, const SaveSummary& summary);
    void searchEnded(bool accepted, std::size_t found, bool stopped);
    void setStatus(const QString& text);

    VolumeRecord m_volume;
    RecoveryMode m_mode;
    BrowseTree m_tree;
    std::unique_ptr<FileSystemView> m_view;
    std::unique_ptr<RecoveryWriter> m_writer;
    bool m_scanBusy = false;
    Job m_job = Job::None;
    std::vector<Checkpoint*> m_running; // the checkpoints Pause, Resume and Stop act on
    QString m_outputFolder;

    QLineEdit* m_volumeData = nullptr;
    QLineEdit* m_searchEdit = nullptr;
    QPushButton* m_searchButton = nullptr;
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
    std::unique_ptr<WidgetProgress> m_shownProgress;
    std::unique_ptr<QueuedProgress> m_progress;
    PageWorker m_worker; // last: it goes first, after the destructor has stopped it
};

} // namespace imagrex
