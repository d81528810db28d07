#pragma once

#include "app/WizardPage.h"
#include "core/RecoveryModes.h"
#include "core/VolumeRecord.h"

#include <QPointer>

#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace imagrex {

class VolumeScanDlg;
class advanceOptions;

// The recovery mode page: the modes that suit the chosen volume's file
// system (Standard, Advanced, Deep) and, for Advanced, how many file systems
// to look for and whether the drive was formatted.
class ParceModeNtfsDlg : public WizardPage {
    Q_OBJECT
public:
    ParceModeNtfsDlg(WizardContext& context, QWidget* opener, int openerNumber, const VolumeRecord& volume);

    int openerNumber() const { return m_openerNumber; }
    const VolumeRecord& volume() const { return m_volume; }
    RecoveryMode recoveryMode() const { return m_recoveryMode; }
    // The text of the max-count edit, as the later pages read it.
    std::string maxFileSystemsText() const;

    QRadioButton* standardMode() const { return m_standard; }
    QRadioButton* advancedMode() const { return m_advanced; }
    QRadioButton* deepMode() const { return m_deep; }
    // The line under each mode that says what it does.
    QLabel* standardGuidance() const { return m_standardGuidance; }
    QLabel* advancedGuidance() const { return m_advancedGuidance; }
    QLabel* deepGuidance() const { return m_deepGuidance; }
    QLabel* maxCountLabel() const { return m_maxLabel; }
    QLineEdit* maxCountEdit() const { return m_maxEdit; }
    QLabel* maxCountNote() const { return m_maxNote; }
    QCheckBox* driveFormatted() const { return m_formatted; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* nextButton() const { return m_nextButton; }

    void chooseStandard();
    void chooseAdvanced();
    void chooseDeep();
    void goNext();
    void goBack();
    // The scan page Next opened last, while it exists.
    VolumeScanDlg* scanPage() const;
    // The structure choice page Next opened last (Advanced), while it exists.
    advanceOptions* structurePage() const;

private:
    void showAdvancedControls(bool shown);

    int m_openerNumber;
    VolumeRecord m_volume;
    RecoveryMode m_recoveryMode = RecoveryMode::None;

    QRadioButton* m_standard;
    QRadioButton* m_advanced;
    QRadioButton* m_deep;
    QLabel* m_standardGuidance;
    QLabel* m_advancedGuidance;
    QLabel* m_deepGuidance;
    QLabel* m_maxLabel;
    QLineEdit* m_maxEdit;
    QLabel* m_maxNote;
    QCheckBox* m_formatted;
    QPushButton* m_back;
    QPushButton* m_nextButton;
    QPointer<VolumeScanDlg> m_scanPage;
    QPointer<advanceOptions> m_structurePage;
};

} // namespace imagrex
