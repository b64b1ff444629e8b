/*
 * A QSpinBox whose text may be left blank. Validation accepts empty input, fixup leaves it empty,
 * and empty text reads as minimum(). HasValue is therefore the only way to tell a blank field from
 * one holding the minimum.
 */
#pragma once
// A whole-number field with up-down buttons that may also be empty.
#include <QLineEdit>
#include <QSpinBox>

namespace talvik {

class NumberEdit : public QSpinBox {
    Q_OBJECT
public:
    using QSpinBox::QSpinBox;
    bool HasValue() const { return !lineEdit()->text().trimmed().isEmpty(); }
    void Clear() { lineEdit()->clear(); }
    void SetText(const QString& text) { lineEdit()->setText(text); }

protected:
    QValidator::State validate(QString& input, int& pos) const override
    {
        return input.trimmed().isEmpty() ? QValidator::Acceptable : QSpinBox::validate(input, pos);
    }
    void fixup(QString& input) const override
    {
        if (!input.trimmed().isEmpty()) QSpinBox::fixup(input);
    }
    int valueFromText(const QString& text) const override
    {
        return text.trimmed().isEmpty() ? minimum() : QSpinBox::valueFromText(text);
    }
};

}  // namespace talvik
