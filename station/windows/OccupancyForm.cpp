/*
 * Builds a fixed-size dialog with a bold label, a spin box for a count from 0 to 999999, and OK
 * and Cancel buttons that accept or reject it. The caller sets and reads InsideEdit around exec.
 */
#include "station/windows/OccupancyForm.h"

#include "platform/Dialogs.h"

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace talvik {

TOccupancyForm::TOccupancyForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("OccupancyForm"));
    setWindowTitle(QStringLiteral("Число людей в здании"));
    // The flags ask for a title and a system menu only, with no minimize or maximize buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    UseClassicDialogFont(*this);
    Label1 = Named(new QLabel(QStringLiteral("Сейчас в здании, человек:"), this), "Label1");
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    InsideEdit = Named(new QSpinBox(this), "InsideEdit");
    InsideEdit->setRange(0, 999999);
    OkButton = Named(new QPushButton(QStringLiteral("OK"), this), "OkButton");
    CancelButton = Named(new QPushButton(QStringLiteral("Отмена"), this), "CancelButton");
    OkButton->setDefault(true);
    connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(InsideEdit);
    layout->addLayout(RightAlignedRow({OkButton, CancelButton}));
    // The width is fixed at 260 px, and the height is whatever the layout needs.
    setFixedSize(260, sizeHint().height());
}

}  // namespace talvik
