#pragma once

#include "app/BrowseSavePage.h"
#include "browse/BrowseOperations.h"
#include "browse/BrowseTree.h"
#include "jobs/ScanJob.h"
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
inline constexpr const char* kChooseWhatToSave = "Please select a folder in the tree, or check the files and folders to save.";
inline constexpr const char* kSearchFinished = "Searching Finished";

// The scan page: reads the chosen volume with the reader of its file system
// on the page's worker, fills the check-box tree with what it found, and
// lets the user browse, check, search and save. One worker runs at a time
// (the scan, a save or a search); while it runs the tree and list take no
// input and Pause, Resume and Stop act on it.
class VolumeScanDlg : public BrowseSavePage {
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

    bool scanBusy() const { return m_scanBusy; }
    TreeItemId rootItem() const;
    FileSystemView* view() const { return m_scan.view(); }

    QLineEdit* volumeData() const { return m_volumeData; }
    QLabel* modeLine() const { return m_modeLine; }
    QLineEdit* searchEdit() const { return m_searchEdit; }
    QPushButton* searchButton() const { return m_searchButton; }

    // The page's commands, also reachable from tests.
    void save();
    void search();
    // A press on an item's label: loads a folder's children and lists its files.
    void labelClicked(TreeItemId item);
    // A folder opened by its expand button.
    void expandRequested(TreeItemId item);
    // A double click: a folder is loaded and its files listed by name; a file is saved.
    void doubleClicked(TreeItemId item);

protected:
    void setPageInputsEnabled(bool enabled) override;
    void saveEnded(const SaveTarget& target, const SaveSummary& summary) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void invalidDrive();
    bool refuseWhileBusy();
    void runScan();
    void scanEnded(const ScanEnding& ending);
    bool loadFolder(TreeItemId item);
    std::vector<FileRow> fileRows(TreeItemId folder, bool namesOnly) const;
    std::string treePath(TreeItemId item) const;
    std::optional<SaveTarget> planSave();
    void searchEnded(bool accepted, std::size_t found, bool stopped);

    VolumeRecord m_volume;
    RecoveryMode m_mode;
    ScanJob m_scan;
    bool m_scanBusy = false;

    QLineEdit* m_volumeData = nullptr;
    QLabel* m_modeLine = nullptr;
    QLineEdit* m_searchEdit = nullptr;
    QPushButton* m_searchButton = nullptr;
};

} // namespace imagrex
