/*
 * Builds the recovery mode page for one volume: a radio button per mode with a guidance line under
 * it, plus a max-count edit and a "formatted" checkbox that only Advanced shows. The constructor
 * lays out the grid, hides the modes the volume's file system does not offer and ends in
 * chooseStandard, so a mode is set before Next can be clicked. Each choose method first clears the
 * wizard state's driveFormatted flag and the checkbox, then sets what is visible and
 * m_recoveryMode. goNext hands over to the structure search page for Advanced, or to the scan page
 * for Standard and Deep, and starts that page's work right after the handover.
 */
#include "app/ParceModeNtfsDlg.h"

#include "app/VolumeScanDlg.h"
#include "app/advanceOptions.h"

#include "core/WizardState.h"
#include "fs/FileSystems.h"
#include "fs/advanced/StructureSearch.h"
#include "volumes/VolumeListRules.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace imagrex {

ParceModeNtfsDlg::ParceModeNtfsDlg(WizardContext& context, QWidget* opener, int openerNumber,
                                   const VolumeRecord& volume)
    : WizardPage(context, opener, true), m_openerNumber(openerNumber) {
    // The record is copied only when the volume list page opened this one; for any other opener
    // m_volume stays default-constructed, and the guidance and offered modes below are read from
    // that default record's file system.
    if (m_openerNumber == kVolumeListPageNumber) m_volume = volume;

    addVolumeLine(m_volume);

    auto* box = new QGroupBox(QStringLiteral("Select Recovery Mode:"), this);
    auto* grid = new QGridLayout(box);
    m_standard = new QRadioButton(QStringLiteral("&Standard"), box);
    m_standard->setToolTip(tr("Follow the volume's own boot record and structures."));
    m_advanced = new QRadioButton(QStringLiteral("&Advanced"), box);
    m_advanced->setToolTip(tr("Search the volume for its structures and choose one (damaged or formatted volumes)."));
    m_deep = new QRadioButton(QStringLiteral("&Deep"), box);
    m_deep->setToolTip(tr("Scan the whole volume for file records."));
    auto* group = new QButtonGroup(this);
    for (QRadioButton* button : {m_standard, m_advanced, m_deep}) group->addButton(button);
    m_maxLabel = new QLabel(QStringLiteral("Please Enter &Max File Systems to Find :"), box);
    m_maxEdit = new QLineEdit(QStringLiteral("3"), box);
    // The validator limits typed text to the range 0 to 999999; the starting text "3" matches the
    // note shown under the edit.
    m_maxEdit->setValidator(new QIntValidator(0, 999999, m_maxEdit));
    m_maxEdit->setMaximumWidth(80);
    m_maxLabel->setBuddy(m_maxEdit);
    m_maxNote = new QLabel(QStringLiteral("( By  Default  it's  = 3 )"), box);
    m_formatted = new QCheckBox(QStringLiteral("Is Drive &Formated..?"), box);
    // Under each mode, indented below its button, a line on what it does
    // for this volume's file system.
    const RecoveryModeGuidance guidance = recoveryModeGuidance(m_volume.fileSystem);
    auto guidanceLine = [box](const std::string& text) { return new QLabel(QString::fromStdString(text), box); };
    m_standardGuidance = guidanceLine(guidance.standard);
    m_advancedGuidance = guidanceLine(guidance.advanced);
    m_deepGuidance = guidanceLine(guidance.deep);
    // Only the buttons sit in column 0, each spanning all three columns; the 16-pixel minimum of
    // column 0 indents the guidance lines and Advanced's controls in columns 1 and 2 beneath them.
    // Rows 4 to 6 lie between Advanced and Deep, so the count and checkbox read as Advanced's own.
    grid->addWidget(m_standard, 0, 0, 1, 3);
    grid->addWidget(m_standardGuidance, 1, 1, 1, 2);
    grid->addWidget(m_advanced, 2, 0, 1, 3);
    grid->addWidget(m_advancedGuidance, 3, 1, 1, 2);
    grid->addWidget(m_maxLabel, 4, 1);
    grid->addWidget(m_maxEdit, 4, 2);
    grid->addWidget(m_maxNote, 5, 1, 1, 2);
    grid->addWidget(m_formatted, 6, 1, 1, 2);
    grid->addWidget(m_deep, 7, 0, 1, 3);
    grid->addWidget(m_deepGuidance, 8, 1, 1, 2);
    grid->setColumnMinimumWidth(0, 16);
    grid->setColumnStretch(2, 1);
    content()->addWidget(box);
    content()->addStretch();

    NavigationRow navigation = addNavigationRow();
    m_back = navigation.back;
    m_nextButton = navigation.next;

    connect(m_standard, &QRadioButton::clicked, this, &ParceModeNtfsDlg::chooseStandard);
    connect(m_advanced, &QRadioButton::clicked, this, &ParceModeNtfsDlg::chooseAdvanced);
    connect(m_deep, &QRadioButton::clicked, this, &ParceModeNtfsDlg::chooseDeep);
    // Stores 1 or 0 in the shared wizard state; every choose method resets the flag to 0, so it
    // can only be 1 while Advanced is chosen and the box is ticked.
    connect(m_formatted, &QCheckBox::clicked, this,
            [this](bool checked) { this->context().state.driveFormatted = checked ? 1 : 0; });
    connect(m_back, &QPushButton::clicked, this, &ParceModeNtfsDlg::goBack);
    connect(m_nextButton, &QPushButton::clicked, this, &ParceModeNtfsDlg::goNext);

    // Advanced's count controls and the checkbox start hidden; chooseAdvanced shows them. Modes
    // not offered are hidden together with their guidance line, while Standard is always shown and
    // is chosen last so m_recoveryMode is never left at None.
    showAdvancedControls(false);
    m_formatted->hide();
    RecoveryModeOffer offer = offeredRecoveryModes(m_volume.fileSystem);
    m_advanced->setVisible(offer.advanced);
    m_advancedGuidance->setVisible(offer.advanced);
    m_deep->setVisible(offer.deep);
    m_deepGuidance->setVisible(offer.deep);
    chooseStandard();
}

void ParceModeNtfsDlg::showAdvancedControls(bool shown) {
    m_maxLabel->setVisible(shown);
    m_maxEdit->setVisible(shown);
    m_maxNote->setVisible(shown);
}

std::string ParceModeNtfsDlg::maxFileSystemsText() const { return m_maxEdit->text().toStdString(); }

// setChecked on the button keeps the button group in step when this is called from code, as the
// constructor does, and not by a click.
void ParceModeNtfsDlg::chooseStandard() {
    context().state.driveFormatted = 0;
    m_formatted->setChecked(false);
    m_formatted->hide();
    showAdvancedControls(false);
    m_standard->setChecked(true);
    m_recoveryMode = RecoveryMode::Standard;
}

void ParceModeNtfsDlg::chooseAdvanced() {
    context().state.driveFormatted = 0;
    m_formatted->setChecked(false);
    showAdvancedControls(true);
    m_advanced->setChecked(true);
    // The checkbox shows only when the file system's offer includes the formatted choice; the
    // offer is looked up again on each call.
    m_formatted->setVisible(offeredRecoveryModes(m_volume.fileSystem).formattedChoice);
    m_recoveryMode = RecoveryMode::Advanced;
}

void ParceModeNtfsDlg::chooseDeep() {
    context().state.driveFormatted = 0;
    m_formatted->setChecked(false);
    m_formatted->hide();
    showAdvancedControls(false);
    m_deep->setChecked(true);
    m_recoveryMode = RecoveryMode::Deep;
}

void ParceModeNtfsDlg::goNext() {
    // Next does nothing while the mode's underlying value is zero or less.
    if (static_cast<int>(m_recoveryMode) <= 0) return;
    if (m_recoveryMode == RecoveryMode::Advanced) {
        // maxFileSystemsFrom turns the edit's text into the count. The page is handed over before
        // its search starts; the QPointer turns null once that page is deleted.
        auto* page = new advanceOptions(context(), this, m_volume, maxFileSystemsFrom(maxFileSystemsText()));
        m_structurePage = page;
        handOver(page);
        page->startSearch();
        return;
    }
    // Standard and Deep share the scan page, which receives the chosen mode itself.
    auto* page = new VolumeScanDlg(context(), this, m_volume, m_recoveryMode);
    m_scanPage = page;
    handOver(page);
    page->startScan();
}

VolumeScanDlg* ParceModeNtfsDlg::scanPage() const { return m_scanPage; }

advanceOptions* ParceModeNtfsDlg::structurePage() const { return m_structurePage; }

void ParceModeNtfsDlg::goBack() { returnToOpener(); }

} // namespace imagrex
