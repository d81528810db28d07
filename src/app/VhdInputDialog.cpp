#include "app/VhdInputDialog.h"

#include "app/DriveParsingModes.h"
#include "core/InputFile.h"
#include "core/NumberText.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "image/ImageOpener.h"
#include "image/readWriteInterface.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cstring>

namespace imagrex {

std::string untrustedFileQuestion(const std::string& path) {
    return "The image names this file as its parent image or as one of its extent files:\n\n" + path +
           "\n\nThe file lies outside the image's folder and is not a disk image. An image can name any file, so a "
           "damaged or hostile image could pull a private file (a key, a password file) into what you recover or "
           "export.\n\nRead this file as part of the disk?";
}

VhdInputDialog::VhdInputDialog(WizardContext& context) : WizardPage(context, nullptr, true) {
    auto* kindRow = new QHBoxLayout;
    m_dynamic = new QRadioButton(QStringLiteral("&Dynamic Disk"), this);
    m_fixed = new QRadioButton(QStringLiteral("&Fixed Disk"), this);
    m_dynamic->setToolTip(tr("Choose the image file with the file dialog."));
    m_fixed->setToolTip(tr("Choose the image file with the file dialog, or type its path and press Enter."));
    auto* kinds = new QButtonGroup(this);
    kinds->addButton(m_dynamic);
    kinds->addButton(m_fixed);
    kindRow->addWidget(m_dynamic);
    kindRow->addWidget(m_fixed);
    kindRow->addStretch();
    content()->addLayout(kindRow);

    auto* pathBox = new QGroupBox(QStringLiteral("File Path:"), this);
    auto* pathRow = new QHBoxLayout(pathBox);
    m_path = new QLineEdit(pathBox);
    m_path->setMinimumWidth(360);
    m_path->setPlaceholderText(tr("VDI, VHD, VHDX, VMDK, QCOW2 or raw disk image file"));
    m_browse = makeButton(QStringLiteral("..."));
    m_browse->setToolTip(tr("Browse for the image file (VDI, VHD, VHDX, VMDK, QCOW2 or a raw disk). Ctrl+O"));
    m_browse->setShortcut(QKeySequence::Open);
    pathRow->addWidget(m_path, 1);
    pathRow->addWidget(m_browse);
    content()->addWidget(pathBox);

    auto* infoBox = new QGroupBox(QStringLiteral("File Information:"), this);
    auto* grid = new QGridLayout(infoBox);
    const char* captions[] = {"File Format Version:", "Size of HDD:", "Sector per track:", "Head:", "Cylinder:"};
    for (int i = 0; i < 5; ++i) {
        m_captions[i] = new QLabel(QString::fromLatin1(captions[i]), infoBox);
        m_values[i] = new QLabel(infoBox);
        m_values[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(m_captions[i], i, 0);
        grid->addWidget(m_values[i], i, 1);
    }
    grid->setColumnStretch(1, 1);
    // The box keeps the height of its five rows while they are hidden, so the
    // page does not jump when an image is chosen.
    infoBox->setMinimumHeight(infoBox->sizeHint().height());
    content()->addWidget(infoBox);
    content()->addStretch();

    m_nextButton = addNavigationRow(false).next;

    connect(m_dynamic, &QRadioButton::toggled, this, [this](bool on) {
        if (on) dynamicChosen();
    });
    connect(m_fixed, &QRadioButton::toggled, this, [this](bool on) {
        if (on) fixedChosen();
    });
    connect(m_browse, &QPushButton::clicked, this, &VhdInputDialog::browse);
    connect(m_path, &QLineEdit::editingFinished, this, &VhdInputDialog::pathTyped);
    connect(m_nextButton, &QPushButton::clicked, this, &VhdInputDialog::goNext);

    m_browse->setEnabled(false);
    m_path->setEnabled(false);
    m_nextButton->setEnabled(false);
    setInformationVisible(false);
    m_dynamic->setChecked(true);
}

void VhdInputDialog::setInformationVisible(bool visible) {
    for (int i = 0; i < 5; ++i) {
        m_captions[i]->setVisible(visible);
        m_values[i]->setVisible(visible);
    }
}

void VhdInputDialog::forgetImage() {
    m_imagePath.clear();
    m_imageKind = ImageKind::None;
    setInformationVisible(false);
    m_nextButton->setEnabled(false);
}

// Switching the kind of disk starts the choice over: the path, the
// information shown and Next go together, so Next never carries a path the
// page no longer shows.
void VhdInputDialog::dynamicChosen() {
    m_path->clear();
    m_path->setEnabled(false);
    m_browse->setEnabled(true);
    forgetImage();
}

void VhdInputDialog::fixedChosen() {
    m_path->clear();
    m_path->setEnabled(true);
    m_browse->setEnabled(true);
    forgetImage();
}

void VhdInputDialog::pathTyped() {
    QString typed = m_path->text().trimmed();
    if (typed.isEmpty() || typed.toStdString() == m_imagePath) return;
    chooseImage(typed);
}

void VhdInputDialog::browse() {
    std::string path = context().dialogs.chooseFile("Open", kImageFileFilter);
    if (path.empty()) return;
    chooseImage(QString::fromStdString(path));
}

bool VhdInputDialog::chooseImage(const QString& path) {
    const std::string file = path.toStdString();
    WizardState& state = context().state;
    m_path->setText(path);
    forgetImage();
    // What the user allowed an earlier image to read does not carry over.
    state.allowedNamedFiles.clear();

    // A pipe would make the open wait forever: refused before anything opens it.
    if (const std::string reason = notAFileReason(file, InputRole::DiskImage); !reason.empty()) {
        context().dialogs.showMessage(file + " " + reason);
        return false;
    }
    int error = 0;
    ImageKind kind = detectImageKind(file, &error);
    if (kind == ImageKind::None) {
        std::string message = error != 0 ? openFailureText(kInvalidHandleMessage, error) : notAnImageMessage(file);
        context().dialogs.showMessage(message);
        return false;
    }
    // The page reads the header with a reader of its own and lets it go
    // again; the volume list page builds the one the later pages use.
    state.imageSourcePage = kImagePageNumber;
    for (;;) {
        state.replaceReader(makeImageReader(kind, ImageOpenOptions{state.allowedNamedFiles}));
        readWriteInterface& reader = *state.imageReader;
        if (reader.open(file)) {
            state.totalSectors = reader.diskBytes() / kSectorSize;
            break;
        }
        // A parent or extent outside the image's folder that is no disk image
        // is read only when the user says so, each such file asked for once.
        const std::string untrusted = reader.untrustedFile();
        const bool askedBefore = std::find(state.allowedNamedFiles.begin(), state.allowedNamedFiles.end(), untrusted) !=
                                 state.allowedNamedFiles.end();
        if (!untrusted.empty() && !askedBefore) {
            state.replaceReader(nullptr);
            if (!context().dialogs.askYesNo(untrustedFileQuestion(untrusted), MessageIcon::Warning)) return false;
            state.allowedNamedFiles.push_back(untrusted);
            continue;
        }
        std::string message = openFailureText(reader.message().empty() ? std::string("the image cannot be read") : reader.message(),
                                              reader.systemError());
        state.replaceReader(nullptr);
        context().dialogs.showMessage(message);
        return false;
    }
    readWriteInterface& reader = *state.imageReader;
    ImageInformation info = reader.information();
    const std::string warning = reader.warning();
    state.replaceReader(nullptr);
    // The image opens, but the user should know what it cannot vouch for.
    if (!warning.empty()) context().dialogs.showMessage(warning, MessageIcon::Warning);

    m_values[0]->setText(QString::fromStdString(info.version).trimmed());
    m_values[1]->setText(QString::fromStdString(unsignedText(info.sizeMB) + " MB"));
    m_values[2]->setText(QString::fromStdString(info.sectorsPerTrack));
    m_values[3]->setText(QString::fromStdString(info.heads));
    m_values[4]->setText(QString::fromStdString(info.cylinders));
    setInformationVisible(true);
    m_imagePath = file;
    m_imageKind = kind;
    m_nextButton->setEnabled(true);
    return true;
}

void VhdInputDialog::goNext() {
    if (m_imagePath.empty()) return;
    auto* next = new DriveParsingModes(context(), this, m_imagePath, m_imageKind);
    m_next = next;
    handOver(next);
}

DriveParsingModes* VhdInputDialog::nextPage() const { return m_next.data(); }

} // namespace imagrex
