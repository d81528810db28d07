#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "core/Checkpoint.h"
#include "image/DiskImageExport.h"
#include "image/ImageInformation.h"
#include "volumes/ScanChoices.h"

#include <QPointer>

#include <atomic>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace imagrex {

class PopulateDriveDlg;

inline constexpr const char* kStopQuestion = "Are you sure to stop the running process?";
inline constexpr const char* kScanModeStatus = "Choose any one of the mode and Click Next....";

// The scan mode page: how the volume list page looks for volumes, and the
// export of the whole virtual disk as a flat image file.
class DriveParsingModes : public WizardPage {
    Q_OBJECT
public:
    DriveParsingModes(WizardContext& context, QWidget* opener, std::string imagePath, ImageKind imageKind);
    ~DriveParsingModes() override;

    int openerNumber() const { return m_openerNumber; }
    const std::string& imagePath() const { return m_imagePath; }
    const std::string& outputPath() const { return m_outputPath; }
    // True from the export's start until its end has been shown.
    bool exporting() const { return m_exportInProgress; }
    // The export waits while the stop question is open.
    bool exportPaused() const { return m_exportGate.paused(); }
    // The page Next opened last, while it exists.
    PopulateDriveDlg* nextPage() const;
    // The choices Next hands on, from the controls as they stand.
    ScanChoices choices() const;

    QCheckBox* saveDiskImage() const { return m_saveDiskImage; }
    QLineEdit* outputField() const { return m_outputField; }
    QPushButton* saveImageButton() const { return m_saveImage; }
    QRadioButton* standardScan() const { return m_standard; }
    QCheckBox* gptFormat() const { return m_gpt; }
    QRadioButton* advanceScan() const { return m_advanced; }
    QCheckBox* doNotSkip() const { return m_doNotSkip; }
    QCheckBox* customSetting() const { return m_custom; }
    QLineEdit* startingSector() const { return m_startEdit; }
    QLineEdit* endingSector() const { return m_endEdit; }
    QProgressBar* progressBar() const { return m_progress; }
    QPushButton* stopButton() const { return m_stop; }
    QLabel* statusLine() const { return m_status; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* nextButton() const { return m_nextButton; }

    void saveImage();
    void stopExport();
    void goNext();
    void goBack();

signals:
    // The export has ended (saved, stopped or failed) and the page is idle again.
    void exportFinished(int result);

private:
    void standardChosen();
    void advancedChosen();
    void customToggled(bool on);
    void setExportRunning(bool running);
    void exportEnded(const ExportOutcome& outcome);

    std::string m_imagePath;
    ImageKind m_imageKind;
    int m_openerNumber = 142;
    std::string m_outputPath;
    std::string m_savedPath; // the file the last complete export wrote
    std::atomic<bool> m_exportStopRequested{false};
    Checkpoint m_exportGate{m_exportStopRequested}; // where the copy stops, and waits while paused

    QCheckBox* m_saveDiskImage;
    QLineEdit* m_outputField;
    QPushButton* m_saveImage;
    QRadioButton* m_standard;
    QCheckBox* m_gpt;
    QRadioButton* m_advanced;
    QCheckBox* m_doNotSkip;
    QCheckBox* m_custom;
    QLabel* m_startLabel;
    QLineEdit* m_startEdit;
    QLabel* m_endLabel;
    QLineEdit* m_endEdit;
    QProgressBar* m_progress;
    QPushButton* m_stop;
    QLabel* m_status;
    QPushButton* m_back;
    QPushButton* m_nextButton;

    GuiMailbox* m_mailbox = nullptr; // a child of the page: what the worker hands over
    std::unique_ptr<WidgetProgress> m_widgetProgress;
    std::unique_ptr<QueuedProgress> m_queuedProgress;
    QPointer<PopulateDriveDlg> m_next;
    // Last member: destroyed first, so the worker has ended before anything it uses goes.
    PageWorker m_worker;
    bool m_exportInProgress = false;
};

} // namespace imagrex
