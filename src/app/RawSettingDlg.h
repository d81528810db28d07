#pragma once

#include "app/WizardPage.h"
#include "raw/SignatureRecord.h"

#include <QString>

#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace imagrex {

// The signature editor: each Save appends one record, made from its fields,
// to the definitions file chosen with "...". The file's records stay: a
// record is added to a new file or to an existing one.
class RawSettingDlg : public WizardPage {
    Q_OBJECT
public:
    RawSettingDlg(WizardContext& context, QWidget* opener);

    QLineEdit* extension() const { return m_extension; }
    QLineEdit* startSignature() const { return m_start; }
    QLineEdit* startOffset() const { return m_startOffset; }
    QLineEdit* endSignature() const { return m_end; }
    QLineEdit* sizeOffset() const { return m_sizeOffset; }
    QLineEdit* sizeLength() const { return m_sizeLength; }
    QCheckBox* sizeIncludesHeader() const { return m_includesHeader; }
    QLineEdit* headerSize() const { return m_headerSize; }
    QLineEdit* skipSize() const { return m_skipSize; }
    QLineEdit* approxSize() const { return m_approxSize; }
    QLineEdit* category() const { return m_category; }
    QLineEdit* path() const { return m_path; }
    QPushButton* saveButton() const { return m_save; }

    // "...": the file Save appends to.
    void chooseFile();
    // Appends the record of the fields (or says why not).
    void save();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    SignatureFields fields() const;

    QLineEdit* m_extension;
    QLineEdit* m_start;
    QLineEdit* m_startOffset;
    QLineEdit* m_end;
    QLineEdit* m_sizeOffset;
    QLineEdit* m_sizeLength;
    QCheckBox* m_includesHeader;
    QLineEdit* m_headerSize;
    QLineEdit* m_skipSize;
    QLineEdit* m_approxSize;
    QLineEdit* m_category;
    QLineEdit* m_path;
    QPushButton* m_save;
    std::string m_file; // the file Save appends to ("" until one is chosen)
};

} // namespace imagrex
