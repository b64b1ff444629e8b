#pragma once
// Runs a program to its end: its exit status and standard output (its errors
// go to the test's own). Started with fork and exec, which ThreadSanitizer
// follows: QProcess starts a child with a clone it does not see, and the
// test's threads afterwards show races that are not there.
#include <QByteArray>
#include <QStringList>

#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

struct ProgramRun {
    int status = -1;  // the exit status; -1 when it could not run or did not exit
    QByteArray output;
};

inline ProgramRun RunProgram(const QString& program, const QStringList& args)
{
    std::vector<QByteArray> words{program.toLocal8Bit()};
    for (const QString& a : args) words.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ProgramRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) run.output.append(buffer, qsizetype(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}
