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
#include <QEventLoop>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cstring>
#include <memory>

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

    // Shown while the worker opens the image (a large dynamic image reads
    // its block map first).
    auto* busyRow = new QHBoxLayout;
    m_busyBar = new QProgressBar(this);
    m_busyBar->setRange(0, 0);
    m_busyBar->setTextVisible(false);
    m_busyLabel = new QLabel(QString::fromLatin1(kOpeningImageStatus), this);
    busyRow->addWidget(m_busyLabel);
    busyRow->addWidget(m_busyBar, 1);
    content()->addLayout(busyRow);
    content()->addStretch();

    m_nextButton = addNavigationRow(false).next;

    connect(m_dynamic, &QRadioButton::toggled, this, [this](bool on) {
        if (on) dynamicChosen();
    });
    connect(m_fixed, &QRadioButton::toggled, this, [this](bool on) {
        if (on) fixedChosen();
    });
    connect(m_browse, &QPushButton::clicked, this, &VhdInputDialog::browse);
    connect(m_path, &QLineEdit::returnPressed, this, &VhdInputDialog::pathEntered);
    connect(m_path, &QLineEdit::editingFinished, this, &VhdInputDialog::pathTyped);
    connect(m_nextButton, &QPushButton::clicked, this, &VhdInputDialog::goNext);
    m_mailbox = new GuiMailbox(this);

    m_browse->setEnabled(false);
    m_path->setEnabled(false);
    m_nextButton->setEnabled(false);
    m_busyLabel->hide();
    m_busyBar->hide();
    setInformationVisible(false);
    m_dynamic->setChecked(true);
}

VhdInputDialog::~VhdInputDialog() { m_worker.join(); }

void VhdInputDialog::setInformationVisible(bool visible) {
    for (int i = 0; i < 5; ++i) {
        m_captions[i]->setVisible(visible);
        m_values[i]->setVisible(visible);
    }
}

void VhdInputDialog::forgetImage() {
    // The reader of an image the page no longer shows goes with it.
    if (!m_imagePath.empty()) context().state.releaseReader();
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

void VhdInputDialog::pathEntered() {
    const QString typed = m_path->text().trimmed();
    if (typed.isEmpty() || m_opening || typed.toStdString() == m_imagePath) return;
    openImage(typed);
}

void VhdInputDialog::pathTyped() {
    const QString typed = m_path->text().trimmed();
    if (typed.isEmpty() || m_opening) return;
    const std::string file = typed.toStdString();
    if (file == m_imagePath || file == m_lastTried) return;
    openImage(typed);
}

void VhdInputDialog::browse() {
    if (m_opening) return;
    std::string path = context().dialogs.chooseFile("Open", kImageFileFilter);
    if (path.empty()) return;
    openImage(QString::fromStdString(path));
}

bool VhdInputDialog::chooseImage(const QString& path) {
    openImage(path);
    if (m_opening) {
        QEventLoop loop;
        connect(this, &VhdInputDialog::imageChosen, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return m_lastChosen;
}

void VhdInputDialog::openImage(const QString& path) {
    if (m_opening) return;
    const std::string file = path.toStdString();
    WizardState& state = context().state;
    m_lastTried = file;
    m_path->setText(path);
    forgetImage();
    // The reader of the image chosen before goes; what the user allowed
    // that image to read does not carry over.
    state.releaseReader();
    state.allowedNamedFiles.clear();
    state.imageSourcePage = kImagePageNumber;
    setBusy(true);
    startOpening(file);
}

void VhdInputDialog::startOpening(const std::string& file) {
    GuiMailbox* mailbox = m_mailbox;
    ImageOpenOptions options{context().state.allowedNamedFiles};
    m_worker.start([this, mailbox, file, options] {
        // The reader is handed over as a shared value: the mailbox's calls are copied.
        auto image = std::make_shared<OpenedImage>(imagrex::openImage(file, options));
        mailbox->post([this, file, image] {
            m_worker.join();
            opened(file, *image);
        });
    });
}

void VhdInputDialog::opened(const std::string& file, OpenedImage& image) {
    WizardState& state = context().state;
    if (!image.reader) {
        // A parent or extent outside the image's folder that is no disk image
        // is read only when the user says so, each such file asked for once.
        const std::string& untrusted = image.untrustedFile;
        const bool askedBefore = std::find(state.allowedNamedFiles.begin(), state.allowedNamedFiles.end(), untrusted) !=
                                 state.allowedNamedFiles.end();
        if (!untrusted.empty() && !askedBefore) {
            if (!context().dialogs.askYesNo(untrustedFileQuestion(untrusted), MessageIcon::Warning)) {
                finishChoice(false);
                return;
            }
            state.allowedNamedFiles.push_back(untrusted);
            startOpening(file);
            return;
        }
        // A pipe, a folder or a device is refused before anything opens it.
        const std::string message = !image.notAFile.empty() ? file + " " + image.notAFile
                                                            : openFailureText(image.message, image.systemError);
        finishChoice(false);
        context().dialogs.showMessage(message);
        return;
    }
    readWriteInterface& reader = *image.reader;
    const ImageInformation info = reader.information();
    const std::string warning = reader.warning();
    state.totalSectors = reader.diskBytes() / kSectorSize;
    // The opened reader goes on to the pages after this one: the volume list
    // reads through it instead of opening the image again.
    state.replaceReader(std::shared_ptr<readWriteInterface>(std::move(image.reader)));
    state.imageReaderPath = file;

    m_values[0]->setText(QString::fromStdString(info.version).trimmed());
    m_values[1]->setText(QString::fromStdString(unsignedText(info.sizeMB) + " MB"));
    m_values[2]->setText(QString::fromStdString(info.sectorsPerTrack));
    m_values[3]->setText(QString::fromStdString(info.heads));
    m_values[4]->setText(QString::fromStdString(info.cylinders));
    setInformationVisible(true);
    m_imagePath = file;
    m_imageKind = image.kind;
    finishChoice(true);
    // The image opens, but the user should know what it cannot vouch for.
    if (!warning.empty()) context().dialogs.showMessage(warning, MessageIcon::Warning);
}

void VhdInputDialog::finishChoice(bool chosen) {
    m_lastChosen = chosen;
    setBusy(false);
    m_nextButton->setEnabled(chosen);
    emit imageChosen(chosen);
}

void VhdInputDialog::setBusy(bool busy) {
    m_opening = busy;
    m_busyLabel->setVisible(busy);
    m_busyBar->setVisible(busy);
    // Nothing that starts another choice or leaves the page while the image opens.
    m_dynamic->setEnabled(!busy);
    m_fixed->setEnabled(!busy);
    m_browse->setEnabled(!busy);
    m_path->setEnabled(!busy && m_fixed->isChecked());
    if (busy) m_nextButton->setEnabled(false);
}

void VhdInputDialog::goNext() {
    if (m_opening || m_imagePath.empty()) return;
    auto* next = new DriveParsingModes(context(), this, m_imagePath, m_imageKind);
    m_next = next;
    handOver(next);
}

DriveParsingModes* VhdInputDialog::nextPage() const { return m_next.data(); }

} // namespace imagrex
