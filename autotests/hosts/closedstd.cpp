// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A host started with descriptors 0, 1 and 2 closed (a daemon's start):
//   vopty-host-closedstd <ttyinfo helper> <fds helper> <report dir>
// Writes the terminal's name to <dir>/tty and runs both helpers on all
// three channels, their reports going to <dir>/ttyinfo and <dir>/fds.

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    ::close(0);
    ::close(1);
    ::close(2);
    QCoreApplication app(argc, argv);
    const QString dir = QFile::decodeName(argv[3]);

    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::AllChannels);
    QFile tty(dir + QStringLiteral("/tty"));
    if (!tty.open(QIODevice::WriteOnly))
        return 3;
    tty.write(process.pty()->ttyName());
    tty.close();

    const struct {
        const char *helper;
        const char *report;
    } runs[] = {{argv[1], "/ttyinfo"}, {argv[2], "/fds"}};
    for (const auto &run : runs) {
        process.setProgram(QFile::decodeName(run.helper), {dir + QLatin1String(run.report)});
        process.start();
        if (!process.waitForFinished(10000) || process.exitCode() != 0)
            return 4;
    }
    return 0;
}
