#pragma once

#include <QAbstractSpinBox>

#include <cstdint>

namespace imagrex {

// A sector number with up and down arrows: up adds one, down takes one away
// while the number is above zero. The text is digits only and may exceed 32 bits.
class SectorSpinBox : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit SectorSpinBox(QWidget* parent = nullptr);

    std::int64_t value() const;
    void setValue(std::int64_t value);
    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;

protected:
    StepEnabled stepEnabled() const override;
};

} // namespace imagrex
