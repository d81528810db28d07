/*
 * Keeps a sector number as the line edit's digit text rather than as a stored integer. value()
 * parses that text on each call, and setValue writes it, so the arrows, the validator and the
 * step-enable check all read the same text.
 */
#include "app/SectorSpinBox.h"

#include "volumes/ScanChoices.h"

#include <QLineEdit>

#include <limits>

namespace imagrex {

SectorSpinBox::SectorSpinBox(QWidget* parent) : QAbstractSpinBox(parent) {
    setValue(0);
    setMinimumWidth(150);
}

std::int64_t SectorSpinBox::value() const { return parseSectorText(text().toStdString()); }

void SectorSpinBox::setValue(std::int64_t value) { lineEdit()->setText(QString::number(qlonglong(value))); }

void SectorSpinBox::stepBy(int steps) {
    std::int64_t number = value();
    // Steps by exactly one, whatever the step count. Up stops at the largest int64, so number + 1
    // cannot overflow, and down stops at zero.
    if (steps > 0 && number < std::numeric_limits<std::int64_t>::max()) setValue(number + 1);
    else if (steps < 0 && number > 0) setValue(number - 1);
}

QValidator::State SectorSpinBox::validate(QString& input, int&) const {
    // Nineteen digits is the length of the largest int64. An empty field is only Intermediate, so
    // it can be cleared and typed into again.
    if (input.size() > 19) return QValidator::Invalid;
    for (QChar c : input)
        if (!c.isDigit()) return QValidator::Invalid;
    return input.isEmpty() ? QValidator::Intermediate : QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled SectorSpinBox::stepEnabled() const {
    if (!isEnabled()) return StepNone;
    return value() > 0 ? (StepUpEnabled | StepDownEnabled) : StepUpEnabled;
}

} // namespace imagrex
