// Draws the programs' desktop icons into an icon theme folder:
// OUT/<size>x<size>/apps/<name>.png for the freedesktop sizes.
#include "station/windows/Pictures.h"

#include <QDir>
#include <QGuiApplication>

// Exits with 2 unless there is exactly one argument, the output folder.
int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) return 2;
    const QString out = QString::fromLocal8Bit(argv[1]);
    const std::pair<const char*, const char*> programs[] = {
        {"Talvik2", "talvik2"}, {"TalvikReport", "talvikreport"}, {"Talvik2cfg", "talvik2cfg"}};
    // Seven sizes for three programs: 21 files, such as OUT/48x48/apps/talvik2.png. The first save
    // that fails ends with 1 and keeps the files written so far. A folder that mkpath could not
    // make shows up as that failed save.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        QDir().mkpath(dir);
        for (const auto& [program, name] : programs)
            if (!talvik::pictures::ProgramIcon(QString::fromLatin1(program), size)
                     .save(dir + u'/' + QString::fromLatin1(name) + QStringLiteral(".png")))
                return 1;
    }
    return 0;
}
