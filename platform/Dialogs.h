#pragma once
// The windowed side of the message seam and the file dialogs: real boxes
// and dialogs for the programs, and a seam for the save dialog so that tests
// can answer it like a message box.
#include "platform/Messages.h"

#include <QString>

#include <functional>
#include <optional>

class QFileDialog;
class QFrame;
class QHBoxLayout;
class QWidget;

namespace talvik {

// Shows every ShowMessage as a box with the given caption and icon, its lines
// broken only where the text breaks them.
void InstallMessageBoxes();

struct SaveDialogOptions {
    QString title;
    QString filter;          // "Бинарный файл дампа (*.dump)"
    QString proposedName;    // file name offered at the start
    bool confirmOverwrite = true;
};
struct SaveChoice {
    QString fileName;
    int filterIndex = 1;  // of the filters separated by ";;", from 1
};
using SaveFileHandler = std::function<std::optional<SaveChoice>(const SaveDialogOptions&)>;
SaveFileHandler SetSaveFileHandler(SaveFileHandler handler);
// The chosen file and filter, or nothing when cancelled.
std::optional<SaveChoice> AskSaveFileName(QWidget* parent, const SaveDialogOptions& options);

// Fits Qt's own file dialog to a Russian desktop: sizes in Russian units
// ("121 КБ"), and its detail columns widened to what they show (its dates in
// Russian are longer than the English it was sized for).
void FitFileDialogColumns(QFileDialog& dialog);

// Gives a control the name by which tests and users' scripts find it.
template <class T>
T* Named(T* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Keeps a frame's right and bottom lines on the screen at a fractional scale
// (1.5), where they would fall just outside the widget.
void KeepFrameOnWholePixels(QFrame& frame);

// A row of dialog buttons kept to the right.
QHBoxLayout* RightAlignedRow(std::initializer_list<QWidget*> buttons);

// "MS Sans Serif" 8 pt where it exists, else a sans font of the same
// metrics, as the one font of every window of the application: menus,
// message boxes and Qt's own dialogs included. The programs' application
// object sets it at its start; a window that is shown without it (a test's
// application) sets it the same way.
void UseClassicFont();
void UseClassicDialogFont(QWidget& window);

}  // namespace talvik
