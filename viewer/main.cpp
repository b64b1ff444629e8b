// TalvikReport: visit reports for any site's station database on a Firebird server.
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "settings/QuickReg.h"
#include "viewer/ObjectForms.h"
#include "viewer/ViewerForm.h"

int main(int argc, char** argv)
{
    talvik::TalvikApplication app(argc, argv);
    talvik::InstallMessageBoxes();
    talvik::SetProgramPaths(QCoreApplication::applicationFilePath());
    QApplication::setApplicationDisplayName(QStringLiteral("Статистика посещений"));
    talvik::viewer::TDM dm;
    talvik::viewer::TObjectEditForm editForm;
    talvik::viewer::TObjectListForm listForm(editForm);
    talvik::viewer::TViewerForm form(dm, listForm);
    form.show();
    return app.exec();
}
