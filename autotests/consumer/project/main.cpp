// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Runs a command on a terminal through the installed library and checks
// what arrives. Exits 0 when the line came through as the terminal gives it.

// Each public header first on its own: none may lean on an earlier include.
#include <vopty.h>
#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>

#include <stdio.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    VoPty pair;
    if (!pair.open() || pair.masterFd() < 0 || pair.slaveFd() < 0) {
        fprintf(stderr, "vopty-consumer: no pair\n");
        return 1;
    }

    VoPtyProcess process;
    process.setPtyChannels(VoPtyProcess::StdoutChannel);
    process.setProgram(QStringLiteral("/bin/echo"), {QStringLiteral("through the terminal")});
    process.start();

    VoPtyDevice *pty = process.pty();
    QByteArray seen;
    const QDeadlineTimer deadline(20000);
    while (!seen.endsWith("\r\n") && !deadline.hasExpired()) {
        pty->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        seen += pty->readAll();
    }

    printf("vopty-consumer: %s", seen.constData());
    return seen == "through the terminal\r\n" ? 0 : 1;
}
