#pragma once
// The administrator password: the check that guards commands, its prompt,
// and the dialog that sets, changes and removes the password.
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace talvik {

class TPasswordForm : public QDialog {
    Q_OBJECT
public:
    explicit TPasswordForm(QWidget* parent = nullptr);
    QLabel* Label1;
    QLineEdit* PasswordEdit;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};

// True when no password is set, or the right one was typed at the prompt.
bool CheckAdminPassword();

class TChangePwdForm : public QDialog {
    Q_OBJECT
public:
    explicit TChangePwdForm(QWidget* parent = nullptr);
    QLabel* Label1;
    QLineEdit* PasswordEdit;
    QLabel* Label2;
    QLineEdit* NewPwdEdit;
    QLabel* Label3;
    QLineEdit* NewPwdControlEdit;
    QPushButton* OkButton;
    QPushButton* CancelButton;

    void FormActivate();
    void OkButtonClick();

protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace talvik
