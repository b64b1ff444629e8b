#pragma once
// A fresh station database for one test: embedded in a temporary folder, or
// on the Firebird server named by TALVIK_TEST_FB_SERVER (with the SYSDBA
// password in the file TALVIK_TEST_FB_PASSWORD_FILE).
#include "database/StationDatabase.h"
#include "platform/Firebird.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

enum class DbMode { Embedded, Server };

inline std::string dbModeName(const testing::TestParamInfo<DbMode>& info)
{
    return info.param == DbMode::Embedded ? "Embedded" : "Server";
}

class DbFixture {
public:
    explicit DbFixture(DbMode mode) : mode_(mode)
    {
        QFile::setPermissions(dir_.path(), QFile::Permissions(0x7777));  // the server's own user writes here
        if (mode == DbMode::Server) {
            QFile f(qEnvironmentVariable("TALVIK_TEST_FB_PASSWORD_FILE"));
            if (f.open(QIODevice::ReadOnly)) password_ = QString::fromUtf8(f.readLine()).trimmed();
            name_ = qEnvironmentVariable("TALVIK_TEST_FB_SERVER") + ":" + dir_.path() + "/Talvik.gdb";
        } else {
            password_ = "plumbfrog";
            name_ = dir_.path() + "/Talvik.gdb";
        }
        talvik::CreateStationDatabase(name_, password_);
    }

    static bool available(DbMode mode)
    {
        return mode == DbMode::Embedded || !qEnvironmentVariable("TALVIK_TEST_FB_SERVER").isEmpty();
    }

    void connect(talvik::fb::Connection& c) const
    {
        c.DatabaseName = name_;
        c.Params = {"user_name=SYSDBA", "password=" + password_, "lc_ctype=WIN1251"};
        c.Open();
    }

    const QString& name() const { return name_; }
    const QString& password() const { return password_; }
    DbMode mode() const { return mode_; }

private:
    DbMode mode_;
    QTemporaryDir dir_;
    QString name_;
    QString password_;
};
