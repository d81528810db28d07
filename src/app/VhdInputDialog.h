#pragma once

#include "app/WizardPage.h"
#include "image/ImageInformation.h"

#include <QPointer>

#include <array>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace imagrex {

class DriveParsingModes;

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

    // Reads the header of the file at path, whatever its kind, and shows it.
    // False (after a message) when the file is no readable image; the page
    // then has no image chosen.
    bool chooseImage(const QString& path);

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

    void browse();
    void goNext();

private:
    void dynamicChosen();
    void fixedChosen();
    void pathTyped();
    void forgetImage();
    void setInformationVisible(bool visible);

    QRadioButton* m_dynamic;
    QRadioButton* m_fixed;
    QLineEdit* m_path;
    QPushButton* m_browse;
    QPushButton* m_nextButton;
    std::array<QLabel*, 5> m_captions{};
    std::array<QLabel*, 5> m_values{};
    std::string m_imagePath;
    ImageKind m_imageKind = ImageKind::None;
    QPointer<DriveParsingModes> m_next;
};

} // namespace imagrex
