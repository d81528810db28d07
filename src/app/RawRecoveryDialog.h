#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "browse/BrowseTree.h"
#include "core/VolumeRecord.h"

#include <QString>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace imagrex {

class BrowseTreeModel;
class CCheckListCtrl;
class CXHtmlTree;
class CarvedView;
class FileListModel;
class RecoveryWriter;

inline constexpr const char* kRawIntro =
    "Click Parse button to add default file settings or create your own file to process raw recovery.";
inline constexpr const char* kRawFirstStatus = "Please select parse button to scan the default file.";
inline constexpr const char* kRawDoneStatus = "Scanning processing done.Select save button to save the data";
inline constexpr const char* kRawRootText = "RAW RECOVERY ";
inline constexpr const char* kNoDefinitions = "Enter the info file first..";
inline constexpr const char* kZeroSizeVolume = "zero size volume..";
inline constexpr const char* kNothingChecked = "Please Select item from tree to save";

// The raw recovery page: loads signature definitions (the defaults beside
// the program and a file of the user's), carves the volume on a worker and
// shows what it found in a check-box tree by category, with the files of
// the category clicked in a list; Save writes the checked files.
class RawRecoveryDialog : public WizardPage {
    Q_OBJECT
public:
    RawRecoveryDialog(WizardContext& context, QWidget* opener, const VolumeRecord& volume);
    ~RawRecoveryDialog() override;

    bool busy() const { return m_worker.running() || m_busy; }
    BrowseTree& browseTree() { return m_tree; }
    CarvedView* view() const { return m_view.get(); }
    QLineEdit* pathEdit() const { return m_path; }
    QCheckBox* loadDefaults() const { return m_defaults; }
    QPushButton* parseButton() const { return m_parse; }
    QPushButton* settingButton() const { return m_setting; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* saveButton() const { return m_save; }
    QProgressBar* progressBar() const { return m_progressBar; }
    QPushButton* stopButton() const { return m_stopButton; }
    QLabel* statusLabel() const { return m_status; }
    CXHtmlTree* tree() const { return m_treeView; }
    FileListModel* listModel() const { return m_listModel; }

    void parse();
    void chooseDefinitions();
    void openSetting();
    void pause();
    void resume();
    void stop();
    void save();
    void goBack();
    // A press on a tree item's label: the list shows that category's files.
    void labelClicked(TreeItemId item);

signals:
    // A carve or a save has ended and its messages have been shown.
    void workFinished();


private:
    void scanEnded();
    void fillTree();
    void showProgress(bool shown);
    void setStatus(const QString& text);

    VolumeRecord m_volume;
    BrowseTree m_tree;
    std::unique_ptr<CarvedView> m_view;
    std::unique_ptr<RecoveryWriter> m_writer;
    bool m_busy = false;
    QString m_defaultPath;

    QLineEdit* m_path = nullptr;
    QCheckBox* m_defaults = nullptr;
    QPushButton* m_choose = nullptr;
    QPushButton* m_parse = nullptr;
    QPushButton* m_setting = nullptr;
    CXHtmlTree* m_treeView = nullptr;
    BrowseTreeModel* m_treeModel = nullptr;
    CCheckListCtrl* m_listView = nullptr;
    FileListModel* m_listModel = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_pauseButton = nullptr;
    QPushButton* m_resumeButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_save = nullptr;

    GuiMailbox* m_mailbox = nullptr;
    std::unique_ptr<WidgetProgress> m_shownProgress;
    std::unique_ptr<QueuedProgress> m_progress;
    PageWorker m_worker; // last: it goes first, after the destructor has stopped it
};

} // namespace imagrex
