// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOPTYFOREGROUND_P_H
#define VOPTYFOREGROUND_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for the process
// class and the autotests, and may change without notice.
//

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sys/types.h>

// "pid (comm) state ppid pgrp session tty_nr ..." of one process.
struct VoPtyProcStat
{
    char state = 0;
    long pgrp = 0;
    unsigned long ttyNr = 0;
    char comm[64] = {};
};

// The terminal's device number as /proc/PID/stat writes it (tty_nr).
unsigned long voPtyTerminalNumber(dev_t device);

// Finds what runs in a terminal's foreground from Linux's /proc, or from a
// tree laid out like it under another root (the tests' fixtures).
class VoPtyForegroundReader
{
public:
    explicit VoPtyForegroundReader(const QByteArray &procRoot = QByteArrayLiteral("/proc"));

    struct Found
    {
        long pid = 0;
        QString name;
        QStringList arguments;
        QString workingDirectory;
    };

    // The live process of `group` on the terminal `ttyNr` that answers for
    // the foreground: the group's leader while it lives (one small file
    // read); after it has ended, the member found last time while one of
    // those lives; else the live member with the lowest id, all processes
    // looked at. 0 when there is none.
    long find(long group, unsigned long ttyNr, VoPtyProcStat *stat);

    // find(), with the process's name, arguments and working directory read
    // and the process checked again afterwards, so that a pid reused while
    // its files were read does not answer. False when nothing was found.
    bool read(long group, unsigned long ttyNr, Found *found);

    // The name of the process `pid` whose stat says `comm`: the kernel's
    // comm when it is shorter than the 15 bytes the kernel keeps; when it
    // is 15 bytes long (cut), the basename of the command line's first word
    // if that begins with comm, else comm.
    QString name(long pid, const char *comm, const QStringList *arguments = nullptr) const;

    // How many times all of /proc was looked through.
    int scans() const { return m_scans; }

private:
    bool readStat(long pid, VoPtyProcStat *stat) const;
    bool isLiveMember(long pid, long group, unsigned long ttyNr, VoPtyProcStat *stat) const;
    QByteArray readSmallFile(long pid, const char *file) const;
    QStringList readArguments(long pid) const;

    QByteArray m_root;
    // The live members that the last look through /proc found, lowest first.
    enum { CachedMembers = 8 };
    long m_group = 0;
    long m_members[CachedMembers] = {};
    int m_memberCount = 0;
    int m_scans = 0;
};

#endif // VOPTYFOREGROUND_P_H
