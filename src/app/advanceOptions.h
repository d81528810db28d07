#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "core/VolumeRecord.h"
#include "fs/FileSystems.h"

#include <QPointer>

#include <cstdint>
#include <memory>

class QComboBox;
class QKeyEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace imagrex {

class VolumeScanDlg;

inline constexpr const char* kParsingDoneNext = "Parsing done.Click Next to continue.";

// The structure choice page of the Advanced mode: the volume's reader
// searches the raw volume for the structures a parse can start from (copies
// of the $MFT record, FAT starts, cluster heap starts); the user picks one of
// them and a cluster size, and Next opens the scan page, which parses from
// that choice with this page's reader. Going back from the scan page comes
// here again, with the lists as they were.
class advanceOptions : public WizardPage {
    Q_OBJECT
public:
    advanceOptions(WizardContext& context, QWidget* opener, const VolumeRecord& volume, std::int64_t maxFileSystems);
    ~advanceOptions() override;

    // Creates the reader of the volume's kind and starts its search.
    void startSearch();
    bool searching() const { return m_worker.running() || m_searchRunning; }
    std::int64_t maxFileSystems() const { return m_maxFileSystems; }
    StructureLocator* locator() const { return m_locator.get(); }

    QLabel* candidateLabel() const { return m_candidateLabel; }
    QComboBox* candidates() const { return m_candidates; }
    QLabel* clusterLabel() const { return m_clusterLabel; }
    QComboBox* clusterChoices() const { return m_clusters; }
    QLabel* heapLabel() const { return m_heapLabel; }
    QComboBox* heaps() const { return m_heaps; }
    QProgressBar* progressBar() const { return m_progressBar; }
    QPushButton* pauseButton() const { return m_pauseButton; }
    QPushButton* resumeButton() const { return m_resumeButton; }
    QPushButton* stopButton() const { return m_stopButton; }
    QLabel* statusLabel() const { return m_status; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* nextButton() const { return m_next; }
    // The scan page Next opened last, while it exists.
    VolumeScanDlg* scanPage() const { return m_scanPage; }

    void pause();
    void resume();
    void stop();
    void goNext();
    void goBack();

signals:
    // The search has ended and its lists and message have been shown.
    void searchFinished();


private:
    void searchEnded();
    void setStatus(const QString& text);

    VolumeRecord m_volume;
    std::int64_t m_maxFileSystems;
    std::unique_ptr<StructureLocator> m_locator;
    bool m_searchRunning = false;

    QLabel* m_candidateLabel = nullptr;
    QComboBox* m_candidates = nullptr;
    QLabel* m_clusterLabel = nullptr;
    QComboBox* m_clusters = nullptr;
    QLabel* m_heapLabel = nullptr;
    QComboBox* m_heaps = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_pauseButton = nullptr;
    QPushButton* m_resumeButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    QPointer<VolumeScanDlg> m_scanPage;

    GuiMailbox* m_mailbox = nullptr;
    std::unique_ptr<WidgetProgress> m_shownProgress;
    std::unique_ptr<QueuedProgress> m_progress;
    PageWorker m_worker; // last: it goes first, after the destructor has stopped it
};

} // namespace imagrex
