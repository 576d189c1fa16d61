// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A host that gets SIGCHLD wrong after a first start, then destroys a
// process object whose child has ended or still runs:
//   vopty-host-sigchld <ignore|handler|block> <ended|running>
// Prints "destroyed <ms> zombies <n>" and exits 0; a destruction that hangs
// is ended by an alarm (exit by SIGALRM).

#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

void notReaping(int)
{
}

// Children of this process that are zombies.
int zombies()
{
    int count = 0;
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : line.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields.at(0) == "Z" && fields.at(1) == self)
            ++count;
    }
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QByteArray misuse = argv[1];
    const bool running = qstrcmp(argv[2], "running") == 0;
    ::alarm(40);

    {
        // QProcess sets up its child-reaping machinery on the first start.
        VoPtyProcess first;
        first.setProgram(QStringLiteral("true"), {});
        first.start();
        if (!first.waitForFinished(10000))
            return 3;
    }

    if (misuse == "ignore") {
        ::signal(SIGCHLD, SIG_IGN);
    } else if (misuse == "handler") {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = notReaping;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGCHLD, &action, nullptr);
    } else if (misuse == "block") {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    } else {
        return 2;
    }

    auto *process = new VoPtyProcess;
    process->setPtyChannels(VoPtyProcess::AllChannels);
    if (running)
        process->setProgram(QStringLiteral("sleep"), {QStringLiteral("30")});
    else
        process->setProgram(QStringLiteral("true"), {});
    process->start();
    process->waitForStarted(10000);
    if (!running)
        ::usleep(300 * 1000);

    QElapsedTimer timer;
    timer.start();
    delete process;
    printf("destroyed %lld zombies %d\n", static_cast<long long>(timer.elapsed()), zombies());
    return 0;
}
