#pragma once
// The splash window, the about box and the help window of the station.
#include <QDialog>

namespace talvik {

class TSplashForm : public QWidget {
    Q_OBJECT
public:
    explicit TSplashForm(QWidget* parent = nullptr);
};

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* parent = nullptr);
};

// Opens the program's help contents (an HTML file) in a help window.
void ShowHelp(QWidget* parent, const QString& file);

}  // namespace talvik
