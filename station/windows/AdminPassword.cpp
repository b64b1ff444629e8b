/*
 * Keeps the administrator password under the \Common\AP value of the settings root.
 * CheckAdminPassword lets a command through without asking when that value is empty; otherwise it
 * shows TPasswordForm modally and compares the typed text with the descrambled stored password.
 * TChangePwdForm clears its fields on every showing and enables the current-password field only
 * while a password is stored. Its OK handler checks three things in order: the current password,
 * then the confirmation, then whether the new password can be stored. It writes the new password
 * only when all three pass. The helpers in the anonymous namespace build the named bold labels,
 * masked edits and buttons that both dialogs share.
 */
#include "station/windows/AdminPassword.h"

#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvik {

namespace {

// Built afresh on each call from RegRoot, so the raw read, the descrambled read and the write all
// use one path.
QString apPath() { return RegRoot() + QLatin1String("\\Common\\AP"); }

// The font is copied from the label itself, so only the weight changes and size and family stay as
// the dialog set them.
QLabel* boldLabel(QWidget* parent, const char* name, const QString& text)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

QLineEdit* passwordEdit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setEchoMode(QLineEdit::Password);
    return e;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

}  // namespace

TPasswordForm::TPasswordForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("PasswordForm"));
    setWindowTitle(QStringLiteral("Аутентификация пользователя"));
    // CustomizeWindowHint with only a title hint leaves no close button, so the prompt ends
    // through OK (accept) or Cancel (reject).
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    UseClassicDialogFont(*this);
    Label1 = boldLabel(this, "Label1", QStringLiteral("Введите пароль администратора"));
    PasswordEdit = passwordEdit(this, "PasswordEdit");
    OkButton = button(this, "OkButton", QStringLiteral("OK"));
    CancelButton = button(this, "CancelButton", QStringLiteral("Отмена"));
    OkButton->setDefault(true);
    connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(PasswordEdit);
    layout->addLayout(RightAlignedRow({OkButton, CancelButton}));
    // The width is fixed at 260 and the height is taken from the layout's size hint, so the prompt
    // cannot be resized.
    setFixedSize(260, sizeHint().height());
}

bool CheckAdminPassword()
{
    // The raw value is read only to test for emptiness: an empty value means no password is set,
    // and the check passes without a prompt.
    const QString stored = ReadRegString(apPath(), QString());
    if (stored.isEmpty()) return true;
    TPasswordForm prompt(QApplication::activeWindow());
    // Cancel, or any other non-accepted ending, refuses the command.
    if (prompt.exec() != QDialog::Accepted) return false;
    // A wrong password shows one warning and returns false; there is no second attempt inside this
    // call.
    if (ReadScrambledPassword(apPath()) == prompt.PasswordEdit->text()) return true;
    ShowMessage(QStringLiteral("Неверный пароль администратора!"), prompt.windowTitle(), MsgIcon::Warning);
    return false;
}

TChangePwdForm::TChangePwdForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ChangePwdForm"));
    setWindowTitle(QStringLiteral("Смена пароля администратора"));
    // Unlike the prompt, this dialog keeps its system menu and close button; closing it rejects,
    // and nothing is written.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    UseClassicDialogFont(*this);
    Label1 = boldLabel(this, "Label1", QStringLiteral("Текущий пароль администратора"));
    PasswordEdit = passwordEdit(this, "PasswordEdit");
    Label2 = boldLabel(this, "Label2", QStringLiteral("Новый пароль администратора"));
    NewPwdEdit = passwordEdit(this, "NewPwdEdit");
    Label3 = boldLabel(this, "Label3", QStringLiteral("Новый пароль (для контроля)"));
    NewPwdControlEdit = passwordEdit(this, "NewPwdControlEdit");
    OkButton = button(this, "OkButton", QStringLiteral("OK"));
    CancelButton = button(this, "CancelButton", QStringLiteral("Отмена"));
    OkButton->setDefault(true);
    connect(OkButton, &QPushButton::clicked, this, &TChangePwdForm::OkButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    // The casts give the braced list one element type, so labels and edits can go into one loop in
    // their display order.
    for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(PasswordEdit), static_cast<QWidget*>(Label2),
                       static_cast<QWidget*>(NewPwdEdit), static_cast<QWidget*>(Label3),
                       static_cast<QWidget*>(NewPwdControlEdit)})
        layout->addWidget(w);
    layout->addLayout(RightAlignedRow({OkButton, CancelButton}));
    setFixedSize(280, sizeHint().height());
}

void TChangePwdForm::showEvent(QShowEvent* event)
{
    // Called after the base handler on every showing, so a reopened dialog never keeps text typed
    // earlier.
    QDialog::showEvent(event);
    FormActivate();
}

void TChangePwdForm::FormActivate()
{
    PasswordEdit->clear();
    NewPwdEdit->clear();
    NewPwdControlEdit->clear();
    // With no stored password the current-password field is disabled and stays empty, and focus
    // goes straight to the new password.
    PasswordEdit->setEnabled(!ReadRegString(apPath(), QString()).isEmpty());
    (PasswordEdit->isEnabled() ? PasswordEdit : NewPwdEdit)->setFocus();
}

void TChangePwdForm::OkButtonClick()
{
    // The current password is checked first. Focus returns to that field only when it is enabled,
    // because a disabled widget cannot take focus.
    if (PasswordEdit->text() != ReadScrambledPassword(apPath())) {
        ShowMessage(QStringLiteral("Неверный пароль администратора!"), QStringLiteral("Смена пароля"), MsgIcon::Warning);
        if (PasswordEdit->isEnabled()) PasswordEdit->setFocus();
        return;
    }
    // The two new entries must match exactly; on a mismatch focus goes to the confirmation field
    // so it can be retyped.
    if (NewPwdEdit->text() != NewPwdControlEdit->text()) {
        ShowMessage(QStringLiteral("Допущена ошибка при вводе подтверждения\r\nнового пароля администратора."),
                    QStringLiteral("Смена пароля"), MsgIcon::Information);
        NewPwdControlEdit->setFocus();
        return;
    }
    // A password whose scrambled form would hold a zero byte cannot come back whole: refused here.
    const QString problem = PasswordStorageProblem(NewPwdEdit->text());
    if (!problem.isEmpty()) {
        ShowMessage(problem, QStringLiteral("Смена пароля"), MsgIcon::Warning);
        NewPwdEdit->setFocus();
        return;
    }
    // Reached only after all three checks pass; accept then closes the dialog with an Accepted
    // result.
    WriteScrambledPassword(apPath(), NewPwdEdit->text());
    accept();
}

}  // namespace talvik
