// TalvikReport: visit reports for any site's station database on a Firebird server.
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Firebird.h"
#include "platform/Handoff.h"
#include "platform/ProgramInfo.h"
#include "platform/StopSignals.h"
#include "settings/QuickReg.h"
#include "viewer/ObjectForms.h"
#include "viewer/ViewerForm.h"

int main(int argc, char** argv)
{
    if (talvik::AnswerProgramInfo(argc, argv, "TalvikReport", "Usage: TalvikReport\n"
                                  "Visit reports (tables and charts) for any site's station database on a Firebird server.\n"
                                  "The site list is kept in the settings; see the README.\n")) return 0;
    talvik::TalvikApplication app(argc, argv, QStringLiteral("Статистика посещений"));
    talvik::InstallMessageBoxes();
    talvik::SetProgramPaths(QCoreApplication::applicationFilePath());
    talvik::ShowWrongSettingTypes();
    // A logout or shutdown ends the viewer, whatever box is open; the
    // database client must not take these signals for itself.
    talvik::StopSignals stopSignals;
    talvik::fb::KeepConnectionsOnSignals();
    QObject::connect(&stopSignals, &talvik::StopSignals::terminate, &app, [] { QCoreApplication::exit(0); });
    int code = 0;
    {
        talvik::viewer::TDM dm;
        talvik::viewer::TObjectEditForm editForm;
        talvik::viewer::TObjectListForm listForm(editForm);
        talvik::viewer::TViewerForm form(dm, listForm);
        form.show();
        code = app.exec();
    }
    talvik::LeaveDetachedTasks(code);  // a site still being reached does not hold the ended program
    return code;
}
