/*
 * Edits one signature definition and appends it as a fixed-size record to a definitions file the
 * user picks. The constructor builds a grid of labelled fields, each with a "?" help button, plus
 * a read-only path row and Save, OK and Cancel buttons. chooseFile must succeed before save can
 * write: it checks the chosen path, creates the file if it is absent, and stores the path in
 * m_file. save collects the field texts, has recordFromFields turn them into a record or a
 * refusal, and writes the record at the file's next record boundary.
 */
#include "app/RawSettingDlg.h"

#include "core/InputFile.h"
#include "core/UserDialogs.h"
#include "core/WizardState.h"
#include "image/readWriteInterface.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imagrex {

namespace {

// The "?" button beside a field: its tool-tip explains the field.
QToolButton* helpMark(QWidget* parent, const char* tip) {
    auto* mark = new QToolButton(parent);
    mark->setText(QStringLiteral("?"));
    mark->setToolTip(QString::fromUtf8(tip));
    QObject::connect(mark, &QToolButton::clicked, mark, [mark, tip] { mark->setToolTip(QString::fromUtf8(tip)); });
    return mark;
}

} // namespace

RawSettingDlg::RawSettingDlg(WizardContext& context, QWidget* opener) : WizardPage(context, opener, false) {
    setModal(true);
    auto* box = new QGroupBox(QStringLiteral("File Setting:"), this);
    auto* grid = new QGridLayout(box);
    // One validator serves all numeric fields. It accepts only digits, but also accepts empty
    // text, so the optional fields can stay blank.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    int row = 0;
    // Each call fills the next grid row with a label, an edit and a help mark, then advances row.
    auto field = [&](const char* label, const char* tip, bool digitsOnly) {
        auto* edit = new QLineEdit(box);
        if (digitsOnly) edit->setValidator(digits);
        auto* text = new QLabel(QString::fromUtf8(label), box);
        text->setBuddy(edit);
        grid->addWidget(text, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(helpMark(box, tip), row, 2);
        ++row;
        return edit;
    };
    m_extension = field("File Extention :",
                        "Enter file extention .\n Example 'jpg','mp3','avi',..etc.\n Do not put a dot(.) before extention(i.e .mp3)",
                        false);
    m_start = field("Starting Signature :",
                    "here enter the file signature that happens to be in the starting of the file.\n example 0x89,0x50,0x4E,0x47  for png File",
                    false);
    m_startOffset = field("Starting Signature Offset:",
                          "Here enter offset of starting signature in File.Value should be less than 512.By default its zero.", true);
    m_end = field("Ending Signature :",
                  "here enter the file signature that happens to be in the end of the file.\n Example 0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82 for png File.\n its optional Field .you can leave it if you dont know .",
                  false);
    m_sizeOffset = field("Offset to Size Byte :",
                         "if  the size of file is given in the header and you know its offset please enter that offset here.\n its optional Field .you can leave it if you don't know.",
                         true);
    m_sizeLength = field("Number Of Bytes In Size :",
                         "if  you know how many bytes represents size please enter that number of bytes  here.\n its optional Field .you can leave it ifyou  don't know.",
                         true);
    m_includesHeader = new QCheckBox(QStringLiteral("Size includes header size"), box);
    grid->addWidget(m_includesHeader, row, 1);
    // The check box has no label cell, so it sits in the edit column and advances row itself with
    // row++.
    grid->addWidget(helpMark(box, "check this checkbox if the size alkso includes the header size else leave it.\n its optional Field .you can leave it if you don't know."),
                    row++, 2);
    m_headerSize = field("Header size :",
                         "please enter the header size in bytes here.\n its optional Field .you can leave it if you don't know.", true);
    m_skipSize = field("Size_to_skip_WhileParsing :",
                       "when we find the file signature you mentioned  above we can skip further file scanning by an amount you enter here.\n For example mp3 are generally greater then 2 mb .so you can enter 2097152 bytes here.\n its optional Field .you can leave it .",
                       true);
    m_approxSize = field("Approx file size :", "Enter approx file size here.\n its optional Field .you can leave it if you don't know.", true);
    m_category = field("Put Under Category :", "Enter the name of category you want to put these files under", false);
    grid->setColumnStretch(1, 1);
    content()->addWidget(box);

    auto* pathBox = new QGroupBox(QStringLiteral("Select Path to Save Entries"), this);
    auto* pathRow = new QHBoxLayout(pathBox);
    m_path = new QLineEdit(pathBox);
    // The path can only come from chooseFile, which checks it before showing it here.
    m_path->setReadOnly(true);
    auto* choose = new QPushButton(QStringLiteral("..."), pathBox);
    pathRow->addWidget(m_path, 1);
    pathRow->addWidget(choose);
    content()->addWidget(pathBox);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_save = makeButton(QStringLiteral("&Save"), QStringLiteral("save"));
    m_save->setToolTip(QStringLiteral("Save"));
    auto* ok = makeButton(QStringLiteral("&OK"));
    ok->setToolTip(QStringLiteral("OK"));
    auto* cancel = makeButton(QStringLiteral("&Cancel"));
    cancel->setToolTip(QStringLiteral("Cancel"));
    buttons->addWidget(m_save);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    content()->addLayout(buttons);

    connect(choose, &QPushButton::clicked, this, &RawSettingDlg::chooseFile);
    connect(m_save, &QPushButton::clicked, this, &RawSettingDlg::save);
    // OK and Cancel only close the dialog; a record is written only by Save.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void RawSettingDlg::closeEvent(QCloseEvent* event) { QDialog::closeEvent(event); }
void RawSettingDlg::reject() { QDialog::reject(); }

void RawSettingDlg::chooseFile() {
    // A save dialog is used so the user can name a file that does not exist yet.
    const std::string chosen = context().dialogs.chooseSaveFile("Signature definitions file");
    if (chosen.empty()) return;
    // Records are appended to the chosen file: never to the image being read.
    const std::shared_ptr<readWriteInterface>& image = context().state.imageReader;
    // When no image reader is open, this check is skipped.
    if (image && image->isImageFile(chosen)) {
        context().dialogs.showMessage(kDefinitionsFileIsImage);
        return;
    }
    // Records go into a file only: opening a pipe to write would wait for a reader.
    if (const std::string reason = notAFileReason(chosen, InputRole::OtherFile); !reason.empty()) {
        context().dialogs.showMessage(chosen + " " + reason);
        return;
    }
    // The file is made when it is not there; one that is keeps its records.
    const int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    // A failed open leaves m_file and the path field unchanged.
    if (fd < 0) {
        context().dialogs.showMessage(kFileNotCreated);
        return;
    }
    ::close(fd);
    // m_file is set only after the file has been opened for writing.
    m_file = chosen;
    m_path->setText(QString::fromStdString(chosen));
}

// The field texts are passed as typed; parsing and checking them is left to recordFromFields.
SignatureFields RawSettingDlg::fields() const {
    SignatureFields f;
    f.extension = m_extension->text().toStdString();
    f.startSignature = m_start->text().toStdString();
    f.startSignatureOffset = m_startOffset->text().toStdString();
    f.endSignature = m_end->text().toStdString();
    f.sizeFieldOffset = m_sizeOffset->text().toStdString();
    f.sizeFieldLength = m_sizeLength->text().toStdString();
    f.sizeIncludesHeader = m_includesHeader->isChecked();
    f.headerSize = m_headerSize->text().toStdString();
    f.skipSize = m_skipSize->text().toStdString();
    f.approxSize = m_approxSize->text().toStdString();
    f.category = m_category->text().toStdString();
    return f;
}

void RawSettingDlg::save() {
    UserDialogs& dialogs = context().dialogs;
    // Save is refused until a file has been chosen.
    if (m_file.empty()) {
        dialogs.showMessage(kNoFileChosen);
        return;
    }
    // O_NONBLOCK: a file swapped for a pipe since it was chosen is refused, not waited on.
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    // A file that cannot be opened or examined is refused, as is anything that is not a regular
    // file, such as a device now at that path.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // The descriptor is closed on every refusal path.
        if (fd >= 0) ::close(fd);
        dialogs.showMessage(kFileNotCreated);
        return;
    }
    // A file whose length is no whole number of records gets its record at the next whole one.
    const std::uint64_t length = std::uint64_t(info.st_size);
    // records is the file length rounded up to whole records. A length of 0 gives 0, and one
    // record plus 3 bytes gives 2.
    const std::uint64_t records = (length + SignatureRecord::kBytes - 1) / SignatureRecord::kBytes;
    // The offset passed is where the record will start in the file once the padding has been
    // written.
    RecordOrRefusal made = recordFromFields(fields(), records * SignatureRecord::kBytes);
    if (!made.record) {
        ::close(fd);
        dialogs.showMessage(made.refusal);
        return;
    }
    // The buffer holds the zero padding, always less than one record, followed by the record, so
    // both go out in one write.
    std::array<std::uint8_t, SignatureRecord::kBytes + SignatureRecord::kBytes> bytes{};
    // pad is the gap up to the next boundary. With a length of one record plus 3 bytes, pad is
    // kBytes minus 3.
    const std::size_t pad = std::size_t(records * SignatureRecord::kBytes - length);
    const auto record = made.record->encode();
    std::copy(record.begin(), record.end(), bytes.begin() + std::ptrdiff_t(pad));
    // A short write counts as failure, and so does a failing close; either one reports
    // kFileNotCreated.
    const bool written = ::write(fd, bytes.data(), pad + record.size()) == ssize_t(pad + record.size());
    const bool closed = ::close(fd) == 0;
    dialogs.showMessage(written && closed ? kRecordSaved : kFileNotCreated);
}

} // namespace imagrex
