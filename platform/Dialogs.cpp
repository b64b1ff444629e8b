#include "platform/Dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>

#include <algorithm>
#include <cmath>
#include <optional>

namespace talvik {

namespace {
SaveFileHandler& saveHandler()
{
    static SaveFileHandler h;
    return h;
}
}  // namespace

namespace {
// A message box whose lines break only where its text breaks them: a
// QMessageBox caps its width near half the screen and rewraps longer lines,
// splitting a device's name. Caption, icon, buttons and their roles are a
// QMessageBox's; a line wider than the screen is still wrapped to fit it.
class MessageBox : public QDialog {
public:
    MessageBox(QWidget* parent, const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons)
        : QDialog(parent)
    {
        setWindowTitle(caption);
        auto* label = Named(new QLabel(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")), this),
                            "qt_msgbox_label");
        label->setTextFormat(Qt::PlainText);  // names from the outside are never markup
        label->setTextInteractionFlags(
            Qt::TextInteractionFlags(style()->styleHint(QStyle::SH_MessageBox_TextInteractionFlags, nullptr, this)));
        auto* grid = new QGridLayout(this);
        grid->setSizeConstraint(QLayout::SetFixedSize);
        if (const auto standard = standardIcon(icon)) {
            const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
            auto* picture = Named(new QLabel(this), "qt_msgboxex_icon_label");
            picture->setPixmap(style()->standardIcon(*standard, nullptr, this).pixmap(QSize(side, side), devicePixelRatio()));
            grid->addWidget(picture, 0, 0, Qt::AlignTop);
        }
        grid->addWidget(label, 0, 1);
        auto* row = new QDialogButtonBox(this);
        row->setCenterButtons(style()->styleHint(QStyle::SH_MessageBox_CenterButtons, nullptr, this));
        QPushButton* first = nullptr;
        if (buttons == MsgButtons::YesNo) {
            first = row->addButton(QDialogButtonBox::Yes);
            first->setText(QStringLiteral("Да"));
            row->addButton(QDialogButtonBox::No)->setText(QStringLiteral("Нет"));
        } else {
            first = row->addButton(QDialogButtonBox::Ok);
        }
        first->setDefault(true);
        first->setFocus();
        grid->addWidget(row, 1, 0, 1, 2);
        // Escape and the window's close answer like QMessageBox's escape button: No, or Ok.
        connect(row, &QDialogButtonBox::clicked, this, [this, row, buttons](QAbstractButton* button) {
            const auto which = row->standardButton(button);
            done(buttons == MsgButtons::YesNo && which == QDialogButtonBox::Yes ? int(QMessageBox::Yes)
                                                                                : int(QDialog::Rejected));
        });
        if (QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
            const int room = screen->availableGeometry().width() - 2 * grid->contentsMargins().left();
            if (sizeHint().width() > room) {
                label->setWordWrap(true);
                label->setFixedWidth(room - (sizeHint().width() - label->sizeHint().width()));
            }
        }
    }

private:
    static std::optional<QStyle::StandardPixmap> standardIcon(MsgIcon icon)
    {
        switch (icon) {
        case MsgIcon::Information: return QStyle::SP_MessageBoxInformation;
        case MsgIcon::Warning: return QStyle::SP_MessageBoxWarning;
        case MsgIcon::Error: return QStyle::SP_MessageBoxCritical;
        case MsgIcon::Question: return QStyle::SP_MessageBoxQuestion;
        case MsgIcon::None: break;
        }
        return std::nullopt;
    }
};

MsgResult resultOf(int code, MsgButtons buttons)
{
    if (buttons == MsgButtons::Ok) return MsgResult::Ok;
    return code == QMessageBox::Yes ? MsgResult::Yes : MsgResult::No;
}
}  // namespace

void InstallMessageBoxes()
{
    SetMessageHandler([](const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons) {
        MessageBox box(QApplication::activeWindow(), text, caption, icon, buttons);
        return resultOf(box.exec(), buttons);
    });
    SetAsyncMessageHandler([](const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons,
                              MessageDone done) {
        auto* box = new MessageBox(QApplication::activeWindow(), text, caption, icon, buttons);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QDialog::finished, box, [buttons, done](int code) {
            if (done) done(resultOf(code, buttons));
        });
        box->open();
    });
}

namespace {
// Qt's file dialog tells sizes in the units of the IEC ("121 KiB") in
// every language; a Russian desktop tells them as "121 КБ".
class RussianFileSizes : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (files && index.column() == 1 && role == Qt::DisplayRole) {
            const QModelIndex file = mapToSource(index);
            if (!files->isDir(file)) return sizeText(files->size(file));
        }
        return QIdentityProxyModel::data(index, role);
    }

private:
    static QString sizeText(qint64 bytes)
    {
        static const char* const kUnits[] = {"байт", "КБ", "МБ", "ГБ", "ТБ"};
        double value = double(bytes);
        size_t unit = 0;
        while (value >= 1024 && unit + 1 < std::size(kUnits)) {
            value /= 1024;
            ++unit;
        }
        const QLocale russian(QLocale::Russian, QLocale::Russia);
        const QString number = unit == 0 || value >= 100 ? russian.toString(qint64(std::llround(value)))
                                                          : russian.toString(value, 'f', 1);
        return number + u' ' + QString::fromUtf8(kUnits[unit]);
    }
};
}  // namespace

void FitFileDialogColumns(QFileDialog& dialog)
{
    dialog.setProxyModel(new RussianFileSizes(&dialog));
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    auto* model = dialog.findChild<QFileSystemModel*>();
    if (!view || !model) return;
    // Qt sizes the size, type and date columns for English texts. Each
    // folder's rows, as they come in, size them to what they show: the size
    // and the date whole, the dialog growing within the screen when the name
    // would be left too little, then the type giving up room before the name.
    QObject::connect(model, &QFileSystemModel::directoryLoaded, view, [&dialog, view] {
        enum { Name, Size, Type, Date };
        QHeaderView* header = view->header();
        const auto needed = [&](int column) {
            return std::max(header->sectionSizeHint(column),
                            static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column));
        };
        const auto room = [&] {  // a scroll bar that comes with more rows takes no date away
            const int bar = view->verticalScrollBar()->isVisible()
                                ? 0
                                : view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
            return view->viewport()->width() - bar;
        };
        const int size = needed(Size), type = needed(Type), date = needed(Date);
        const int nameFloor = std::min(needed(Name), view->fontMetrics().averageCharWidth() * 40);
        // Wider by what the columns lack, within the screen either way.
        const int lacking = std::max(0, nameFloor + size + type + date - room());
        const QRect area = dialog.screen()->availableGeometry();
        // The window manager's frame: the dialog's own, or its owner's while the dialog's is not known yet.
        const auto decoration = [](const QWidget& w) {
            const QRect outer = w.frameGeometry(), inner = w.geometry();
            return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                            outer.bottom() - inner.bottom());
        };
        QMargins frame = decoration(dialog);
        if (frame.isNull() && dialog.parentWidget()) frame = decoration(*dialog.parentWidget()->window());
        const QRect inner = dialog.geometry();
        const int width = std::min(inner.width() + lacking, area.width() - frame.left() - frame.right());
        const int x = std::clamp(inner.left(), area.left() + frame.left(),
                                 std::max(area.left() + frame.left(), area.right() - frame.right() - width + 1));
        if (QRect(x, inner.top(), width, inner.height()) != inner) dialog.setGeometry(x, inner.top(), width, inner.height());
        const int left = room() - size - date;
        const int typeWidth = std::clamp(left - nameFloor, header->sectionSizeHint(Type), type);
        header->resizeSection(Size, size);
        header->resizeSection(Type, typeWidth);
        header->resizeSection(Date, date);
        header->resizeSection(Name, std::max(nameFloor, left - typeWidth));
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
    FitFileDialogColumns(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const int filter = int(options.filter.split(QStringLiteral(";;")).indexOf(dialog.selectedNameFilter())) + 1;
    return SaveChoice{dialog.selectedFiles().first(), std::max(1, filter)};
}

namespace {
// At a fractional scale a frame whose right or bottom edge falls between two
// device pixels loses that line: Qt draws it just outside the widget's
// pixels. The frame is drawn that many logical pixels further in instead.
class WholePixelFrame : public QObject {
public:
    explicit WholePixelFrame(QFrame& frame) : QObject(&frame), frame_(frame) { frame.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show) fit();
        return false;
    }

private:
    void fit()
    {
        const qreal ratio = frame_.devicePixelRatioF();
        const QPoint end = frame_.mapTo(frame_.window(), QPoint(frame_.width(), frame_.height()));
        const auto inset = [ratio](int edge) {
            for (int in = 0; in < 4; ++in) {
                const qreal device = (edge - in) * ratio;
                if (std::abs(device - std::round(device)) < 0.01) return in;
            }
            return 0;
        };
        const int width = frame_.frameWidth();
        const QMargins wanted(width, width, width + inset(end.x() - width), width + inset(end.y() - width));
        if (frame_.contentsMargins() != wanted) frame_.setContentsMargins(wanted);
    }
    QFrame& frame_;
};
}  // namespace

void KeepFrameOnWholePixels(QFrame& frame) { new WholePixelFrame(frame); }

QHBoxLayout* RightAlignedRow(std::initializer_list<QWidget*> buttons)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QWidget* b : buttons) row->addWidget(b);
    return row;
}

void UseClassicFont()
{
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans")});
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);  // 8 pt at the 96 dots per inch the layout was drawn for
    // For every widget class too: the platform's own fonts for menus and
    // the like give way to it.
    QApplication::setFont(font);
}

void UseClassicDialogFont(QWidget& window)
{
    UseClassicFont();
    window.setFont(QApplication::font());  // its controls' sizes are taken from it before it is shown
}

}  // namespace talvik
