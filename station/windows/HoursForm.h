#pragma once
// The site's opening hours, opened from the settings dialog: per weekday
// whether the site opens, when and until when (a close time at or before
// the open time passes midnight), and dated exceptions (no times: closed,
// a holiday). Edits a copy; the settings dialog reads and stores it off
// the window's thread.
#include "reports/OpeningHours.h"

#include <QDialog>

#include <array>
#include <optional>

class QCheckBox;
class QPushButton;
class QTableWidget;
class QTimeEdit;

namespace talvik {

class THoursForm : public QDialog {
    Q_OBJECT
public:
    explicit THoursForm(QWidget* parent = nullptr);

    std::array<QCheckBox*, 7> OpenBoxes;  // Monday first
    std::array<QTimeEdit*, 7> OpenEdits;
    std::array<QTimeEdit*, 7> CloseEdits;
    QTableWidget* ExceptionsTable;  // date, from, to, note
    QPushButton* AddExceptionButton;
    QPushButton* DeleteExceptionButton;
    QPushButton* OkButton;
    QPushButton* CancelButton;

    void Show(const OpeningHours& hours);
    // The hours as filled in, or the reason they cannot be taken.
    std::optional<OpeningHours> Chosen(QString& problem) const;
    void OkButtonClick();
};

}  // namespace talvik
