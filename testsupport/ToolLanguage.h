#pragma once
// A command-line tool asked the same things under a Russian and the C
// locale: its first words on standard error in the user's language, its
// exit code the same in both.
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <initializer_list>

struct ToolAnswer {
    QStringList args;
    int exit;
    const char* english;
    const char* russian;
};

inline void ExpectAnswersInEitherLanguage(const QString& program, std::initializer_list<ToolAnswer> cases)
{
    for (const ToolAnswer& c : cases)
        for (const char* locale : {"ru_RU.UTF-8", "C.UTF-8"}) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove("LC_ALL");
            env.remove("LANGUAGE");
            env.insert("LANG", locale);
            p.setProcessEnvironment(env);
            p.start(program, c.args);
            ASSERT_TRUE(p.waitForFinished(30000));
            const QString err = QString::fromUtf8(p.readAllStandardError());
            EXPECT_EQ(p.exitCode(), c.exit) << locale << " " << c.english;
            EXPECT_TRUE(err.startsWith(QString::fromUtf8(locale[0] == 'r' ? c.russian : c.english)))
                << locale << ": " << err.toStdString();
        }
}
