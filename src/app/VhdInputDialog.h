#pragma once

#include "app/PageWorker.h"
#include "app/WizardPage.h"
#include "image/ImageInformation.h"

#include <QPointer>

#include <array>
#include <string>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace imagrex {

class DriveParsingModes;
struct OpenedImage;

// What the image page shows while its worker opens the image.
inline constexpr const char* kOpeningImageStatus = "Opening the image...";

inline constexpr const char* kImageFileFilter =
    "Disk images (*.vdi *.vhd *.vhdx *.vmdk *.qcow2 *.qcow *.img *.raw *.dd *.001);;"
    "VirtualBox (*.vdi);;Hyper-V and Virtual PC (*.vhd *.vhdx);;VMware (*.vmdk);;QEMU (*.qcow2 *.qcow);;"
    "Raw disk images (*.img *.raw *.dd *.001);;All files (*)";

// The image page's question before it lets an image read a file it names
// outside its folder (a parent or an extent that is no disk image).
std::string untrustedFileQuestion(const std::string& path);

// The image page, the first page and the main window: the user chooses the
// image file and sees its header information; Next opens the scan mode page.
class VhdInputDialog : public WizardPage {
    Q_OBJECT
public:
    explicit VhdInputDialog(WizardContext& context);
    ~VhdInputDialog() override;

    // Starts choosing the file at path, whatever its kind: the page's worker
    // opens it while the page shows that it is busy; then the page shows its
    // header, or a message when it is no readable image (the page then has
    // no image chosen), and emits imageChosen. The opened reader goes to the
    // wizard state for the pages after this one. Nothing happens while an
    // image is being opened.
    void openImage(const QString& path);
    // The same, waiting (with the event loop running) until the choice has
    // ended: true when the image was chosen. For callers that go on at once
    // (scripts, tests); the page's own controls never wait.
    bool chooseImage(const QString& path);
    // True from openImage until the outcome has been shown.
    bool opening() const { return m_opening; }

    const std::string& imagePath() const { return m_imagePath; }
    ImageKind imageKind() const { return m_imageKind; }
    // The page Next opened last, while it exists.
    DriveParsingModes* nextPage() const;

    // Controls, for the pages after this one and for tests.
    QRadioButton* dynamicDisk() const { return m_dynamic; }
    QRadioButton* fixedDisk() const { return m_fixed; }
    QLineEdit* pathField() const { return m_path; }
    QPushButton* browseButton() const { return m_browse; }
    QPushButton* nextButton() const { return m_nextButton; }
    // Captions and values: version, size, sectors per track, heads, cylinders.
    const std::array<QLabel*, 5>& captionLabels() const { return m_captions; }
    const std::array<QLabel*, 5>& valueLabels() const { return m_values; }
    QLabel* busyLabel() const { return m_busyLabel; }

signals:
    // The choice started by openImage has ended: chosen or not.
    void imageChosen(bool chosen);

public:

    void browse();
    void goNext();

private:
    void dynamicChosen();
    void fixedChosen();
    // Enter in the path field tries the path it holds; leaving the field
    // tries it only when it is not the path tried last, so the focus a
    // message box takes does not try (and refuse) the same path again.
    void pathEntered();
    void pathTyped();
    void forgetImage();
    void setInformationVisible(bool visible);
    // One attempt to open the image on the worker, with the named files the user allowed.
    void startOpening(const std::string& file);
    void opened(const std::string& file, OpenedImage& image);
    void finishChoice(bool chosen);
    void setBusy(bool busy);

    QRadioButton* m_dynamic;
    QRadioButton* m_fixed;
    QLineEdit* m_path;
    QPushButton* m_browse;
    QPushButton* m_nextButton;
    std::array<QLabel*, 5> m_captions{};
    std::array<QLabel*, 5> m_values{};
    QLabel* m_busyLabel;
    QProgressBar* m_busyBar;
    std::string m_imagePath;
    ImageKind m_imageKind = ImageKind::None;
    std::string m_lastTried; // the path the last choice started with
    bool m_opening = false;
    bool m_lastChosen = false;
    QPointer<DriveParsingModes> m_next;
    GuiMailbox* m_mailbox = nullptr; // a child of the page: what the worker hands over
    // Last member: destroyed first, so the worker has ended before anything it uses goes.
    PageWorker m_worker;
};

} // namespace imagrex
