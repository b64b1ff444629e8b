#pragma once
// Points the registry stand-in (and ports.conf) at a fresh temporary folder
// for the life of one test.
#include <QByteArray>
#include <QTemporaryDir>
#include <QString>

class TempConfig {
public:
    TempConfig() : old_(qgetenv("XDG_CONFIG_HOME")), hadOld_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
    {
        qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
    }
    ~TempConfig()
    {
        if (hadOld_) qputenv("XDG_CONFIG_HOME", old_);
        else qunsetenv("XDG_CONFIG_HOME");
    }
    TempConfig(const TempConfig&) = delete;
    TempConfig& operator=(const TempConfig&) = delete;

    QString path() const { return dir_.path(); }
    QString registryDir() const { return dir_.path() + "/Ostrel/registry"; }
    QString hive(const QString& root = "HKEY_LOCAL_MACHINE") const { return registryDir() + "/" + root + ".reg"; }

private:
    QTemporaryDir dir_;
    QByteArray old_;
    bool hadOld_;
};
