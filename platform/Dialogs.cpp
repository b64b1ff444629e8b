#include "platform/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace talvik {

namespace {
SaveFileHandler& saveHandler()
{
    static SaveFileHandler h;
    return h;
}
}  // namespace

namespace {
QMessageBox* makeBox(const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons)
{
    auto* box = new QMessageBox(QApplication::activeWindow());
    box->setWindowTitle(caption);
    box->setText(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    switch (icon) {
    case MsgIcon::Information: box->setIcon(QMessageBox::Information); break;
    case MsgIcon::Warning: box->setIcon(QMessageBox::Warning); break;
    case MsgIcon::Error: box->setIcon(QMessageBox::Critical); break;
    case MsgIcon::Question: box->setIcon(QMessageBox::Question); break;
    case MsgIcon::None: break;
    }
    if (buttons == MsgButtons::YesNo) {
        box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box->button(QMessageBox::Yes)->setText(QStringLiteral("Да"));
        box->button(QMessageBox::No)->setText(QStringLiteral("Нет"));
    } else {
        box->setStandardButtons(QMessageBox::Ok);
    }
    return box;
}

MsgResult resultOf(int button, MsgButtons buttons)
{
    if (buttons == MsgButtons::Ok) return MsgResult::Ok;
    return button == QMessageBox::Yes ? MsgResult::Yes : MsgResult::No;
}
}  // namespace

void InstallMessageBoxes()
{
    SetMessageHandler([](const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons) {
        std::unique_ptr<QMessageBox> box(makeBox(text, caption, icon, buttons));
        return resultOf(box->exec(), buttons);
    });
    SetAsyncMessageHandler([](const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons,
                              MessageDone done) {
        QMessageBox* box = makeBox(text, caption, icon, buttons);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [buttons, done](int button) {
            if (done) done(resultOf(button, buttons));
        });
        box->open();
    });
}

SaveFileHandler SetSaveFileHandler(SaveFileHandler handler) { return std::exchange(saveHandler(), std::move(handler)); }

std::optional<SaveChoice> AskSaveFileName(QWidget* parent, const SaveDialogOptions& options)
{
    if (saveHandler()) return saveHandler()(options);
    QFileDialog dialog(parent, options.title, options.proposedName, options.filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !options.confirmOverwrite);
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const int filter = int(options.filter.split(QStringLiteral(";;")).indexOf(dialog.selectedNameFilter())) + 1;
    return SaveChoice{dialog.selectedFiles().first(), std::max(1, filter)};
}

QHBoxLayout* RightAlignedRow(std::initializer_list<QWidget*> buttons)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QWidget* b : buttons) row->addWidget(b);
    return row;
}

void UseClassicDialogFont(QWidget& window)
{
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans")});
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);  // 8 pt at the 96 dots per inch the layout was drawn for
    window.setFont(font);
}

}  // namespace talvik
