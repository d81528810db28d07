#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "image/ImageInformation.h"
#include "volumes/ScanChoices.h"
#include "volumes/VolumeListState.h"
#include "volumes/VolumeScan.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace imagrex {

class ParceModeNtfsDlg;
class RawRecoveryDialog;
class Partition;
class SectorSpinBox;

inline constexpr const char* kVolumeInformationLostMessage = "Information lost ..go back and parse again";
inline constexpr const char* kFileNotOpenedMessage = "file not opened..";
inline constexpr const char* kPopulatedMessage = "populated partitions....";
inline constexpr const char* kSelectVolumeStatus = "Select volume and click next button...";
// The line under "Treat file system as:".
inline constexpr const char* kTreatAsHint =
    "The volume is read as the chosen file system, whatever its boot sector says; RAW carves it by file signatures.";

// The volume list page: reads the image through the reader the image page
// opened (or opens it afresh when that one is gone), runs the scan the scan
// mode page chose on its worker, lists the volumes with their labels and lets
// the user correct one or add one by hand; Next opens the recovery mode page
// for the chosen volume.
class PopulateDriveDlg : public WizardPage {
    Q_OBJECT
public:
    PopulateDriveDlg(WizardContext& context, QWidget* opener, std::string imagePath, ImageKind imageKind,
                     const ScanChoices& choices);
    ~PopulateDriveDlg() override;

    // Starts the scan on the page's worker (opening the image first when the
    // image page's reader is not open on it); the volumes and their labels
    // arrive through the page's mailbox.
    void startScan();

    // True from the scan's start until its end has been shown (the worker
    // may have returned while its last message is still on its way).
    bool scanning() const { return m_scanInProgress; }
    const VolumeListState& list() const { return m_list; }
    const ScanChoices& scanChoices() const { return m_choices; }
    const std::string& imagePath() const { return m_imagePath; }
    // The record of the row chosen on the last Next.
    const VolumeRecord& currentVolume() const { return m_currentVolume; }
    // The page Next opened last, while it exists.
    ParceModeNtfsDlg* nextPage() const;
    // The raw recovery page Next opened last (a volume treated as RAW), while it exists.
    RawRecoveryDialog* rawPage() const;

    QTableWidget* volumeList() const { return m_table; }
    QPushButton* filterButton() const { return m_filter; }
    QPushButton* addCustomButton() const { return m_addCustom; }
    QCheckBox* customSettings() const { return m_custom; }
    QLabel* selectedVolume() const { return m_selectedVolume; }
    SectorSpinBox* startSector() const { return m_start; }
    SectorSpinBox* endSector() const { return m_end; }
    QComboBox* treatAs() const { return m_treatAs; }
    QLabel* treatAsHint() const { return m_treatHint; }
    QProgressBar* progressBar() const { return m_progress; }
    QLabel* statusLine() const { return m_status; }
    QPushButton* stopButton() const { return m_stop; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* nextButton() const { return m_nextButton; }

    void filterEntries();
    void addCustomVolume();
    void stopScan();
    void goNext();
    void goBack();

signals:
    void scanFinished();

protected:
    // Home and End on the list go to its first and last row, as in any list
    // of rows (a table moves between its columns).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ScanOutcome;
    void scanEnded(ScanOutcome& outcome);
    // The scan could not start or its image could not be opened: the page
    // lets the user go back or add a volume by hand.
    void scanNotRun();
    void volumeFound(const VolumeRecord& volume);
    void showRows();
    void setRowTexts(int index, const VolumeRow& row);
    void rowSelected();
    // Fills "Selected Volume :", the start and end sectors and "Treat file
    // system as:" from a row, however it was chosen.
    void showRow(int row);
    void customToggled(bool on);
    // The list is ready: the status line says so, or says how the scan ended
    // when that was not a plain list (endStatus).
    void scanDone(const std::optional<std::string>& endStatus = std::nullopt);
    std::optional<std::string> chosenTreatEntry() const;

    std::string m_imagePath;
    ImageKind m_imageKind;
    ScanChoices m_choices;
    VolumeListState m_list;
    VolumeRecord m_currentVolume;

    QTableWidget* m_table;
    QPushButton* m_filter;
    QPushButton* m_addCustom;
    QCheckBox* m_custom;
    QLabel* m_selectedCaption;
    QLabel* m_selectedVolume;
    QLabel* m_startLabel;
    SectorSpinBox* m_start;
    QLabel* m_endLabel;
    SectorSpinBox* m_end;
    QLabel* m_treatLabel;
    QComboBox* m_treatAs;
    QLabel* m_treatHint;
    QProgressBar* m_progress;
    QLabel* m_status;
    QPushButton* m_stop;
    QPushButton* m_back;
    QPushButton* m_nextButton;

    GuiMailbox* m_mailbox = nullptr; // a child of the page: what the worker hands over
    std::unique_ptr<WidgetProgress> m_widgetProgress;
    std::unique_ptr<QueuedProgress> m_queuedProgress;
    std::unique_ptr<VolumeSink> m_queuedVolumes;
    std::unique_ptr<Partition> m_partition;
    QPointer<ParceModeNtfsDlg> m_next;
    QPointer<RawRecoveryDialog> m_rawPage;
    // Last member: destroyed first, so the worker has ended before anything it uses goes.
    PageWorker m_worker;
    bool m_scanInProgress = false;
};

} // namespace imagrex
