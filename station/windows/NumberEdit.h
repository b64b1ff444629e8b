#pragma once
// A whole-number field with up-down buttons that may also be empty.
#include <QCoreApplication>
#include <QKeyEvent>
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
    // Leaving an empty field, or pressing Enter in it, leaves it empty: the
    // spin box would put its minimum there, and a device would be saved with
    // a number nobody gave it.
    void focusOutEvent(QFocusEvent* event) override
    {
        if (HasValue()) return QSpinBox::focusOutEvent(event);
        QCoreApplication::sendEvent(lineEdit(), event);
        QWidget::focusOutEvent(event);
        emit editingFinished();
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (HasValue() || (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter))
            return QSpinBox::keyPressEvent(event);
        event->ignore();  // the dialog's default button still sees it
        emit editingFinished();
    }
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
