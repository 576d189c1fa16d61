// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptyforeground_p.h"

#include <QtCore/QFile>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The kernel keeps a command name of up to 15 bytes (TASK_COMM_LEN less the
// terminating zero); one of exactly that length may have been cut.
constexpr size_t CommLength = 15;

} // namespace

// The minor number is split around the major: its low 8 bits stay at the bottom, the major starts
// at bit 8, and the minor's remaining bits start at bit 20. Major 136, minor 300 (0x12c) gives
// 0x2c | 0x8800 | 0x100000 = 0x10882c.
unsigned long voPtyTerminalNumber(dev_t device)
{
    // 0 stands for "no terminal", which find() turns down.
    if (device == 0)
        return 0;
    const unsigned long maj = major(device);
    const unsigned long min = minor(device);
    return (min & 0xff) | (maj << 8) | ((min & ~0xffUL) << 12);
}

VoPtyForegroundReader::VoPtyForegroundReader(const QByteArray &procRoot)
    : m_root(procRoot)
{
}

bool VoPtyForegroundReader::readStat(long pid, VoPtyProcStat *stat) const
{
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%ld/stat", m_root.constData(), pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1024];
    ssize_t n;
    do {
        // One read is enough: the fields wanted stand at the start of the line, so a cut tail does
        // no harm. The byte held back is for the terminator.
        n = ::read(fd, buffer, sizeof(buffer) - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    // The command name may hold spaces and parentheses: it ends at the last ')'.
    char *open = strchr(buffer, '(');
    char *close = strrchr(buffer, ')');
    if (!open || !close || close < open)
        return false;
    const size_t length = std::min(size_t(close - open - 1), sizeof(stat->comm) - 1);
    memcpy(stat->comm, open + 1, length);
    stat->comm[length] = '\0';
    long ppid = 0;
    long session = 0;
    // The parent and session ids are parsed only to get past them. Fewer than five fields count as
    // failure, though *stat may then be partly overwritten.
    return sscanf(close + 1, " %c %ld %ld %ld %lu", &stat->state, &ppid, &stat->pgrp, &session, &stat->ttyNr) == 5;
}

// A zombie still shows its group and terminal, hence the state test. *stat is written even when
// the answer is false, so a caller scanning several processes needs a scratch copy.
bool VoPtyForegroundReader::isLiveMember(long pid, long group, unsigned long ttyNr, VoPtyProcStat *stat) const
{
    return readStat(pid, stat) && stat->pgrp == group && stat->ttyNr == ttyNr
        && stat->state != 'Z' && stat->state != 'X';
}

QByteArray VoPtyForegroundReader::readSmallFile(long pid, const char *file) const
{
    QByteArray result;
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%ld/%s", m_root.constData(), pid, file);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.append(buffer, int(n));
    }
    ::close(fd);
    return result;
}

QStringList VoPtyForegroundReader::readArguments(long pid) const
{
    QStringList arguments;
    // Each argument ends in a zero byte, so "ls\0-l\0" splits into "ls", "-l" and an empty part.
    // Only that one part is dropped below, which keeps a genuine empty last argument; an empty
    // file gives an empty list.
    const QList<QByteArray> parts = readSmallFile(pid, "cmdline").split('\0');
    for (const QByteArray &part : parts)
        arguments.append(QString::fromLocal8Bit(part));
    if (!arguments.isEmpty() && arguments.constLast().isEmpty())
        arguments.removeLast();
    return arguments;
}

long VoPtyForegroundReader::find(long group, unsigned long ttyNr, VoPtyProcStat *stat)
{
    if (group <= 0 || ttyNr == 0)
        return 0;
    // A group's id is the pid of its leader, so the leader can be looked up directly.
    if (isLiveMember(group, group, ttyNr, stat))
        return group;

    // A pipeline whose first command ended: its other members usually stay
    // for as long as the pipeline runs, and looking through every process
    // costs milliseconds on a busy machine, for every terminal polled.
    if (m_group == group) {
        // Remembered pids are checked afresh, as one may have ended or now belong to another
        // group.
        for (int i = 0; i < m_memberCount; ++i) {
            if (isLiveMember(m_members[i], group, ttyNr, stat))
                return m_members[i];
        }
    }

    ++m_scans;
    // Set before the directory is opened, so a failed scan leaves an empty cache for this group
    // instead of the previous group's members.
    m_group = group;
    m_memberCount = 0;
    DIR *proc = ::opendir(m_root.constData());
    if (!proc)
        return 0;
    VoPtyProcStat candidate;
    while (const struct dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        // Skips entries that are not processes: a name without leading digits parses as 0, and one
        // with trailing text leaves *end set.
        if (pid <= 0 || *end != '\0')
            continue;
        // With the cache full, a pid above the highest one kept cannot enter it, so its stat file
        // need not be read.
        if (m_memberCount == CachedMembers && pid >= m_members[CachedMembers - 1])
            continue;
        if (!isLiveMember(pid, group, ttyNr, &candidate))
            continue;
        // Kept sorted, the lowest ids first.
        int at = std::min<int>(m_memberCount, CachedMembers - 1);
        // Larger pids move up one slot: adding 30 to 20, 40 shifts 40 and gives 20, 30, 40. In a
        // full cache the highest one is overwritten.
        while (at > 0 && m_members[at - 1] > pid) {
            m_members[at] = m_members[at - 1];
            --at;
        }
        m_members[at] = pid;
        m_memberCount = std::min<int>(m_memberCount + 1, CachedMembers);
        // Copied only for a new lowest pid, so that *stat ends up describing the process returned.
        if (at == 0)
            *stat = candidate;
    }
    ::closedir(proc);
    return m_memberCount > 0 ? m_members[0] : 0;
}

QString VoPtyForegroundReader::name(long pid, const char *comm, const QStringList *arguments) const
{
    const QString kept = QString::fromLocal8Bit(comm);
    if (strlen(comm) != CommLength)
        return kept;
    // The command line is read only for a name that may be cut, and only if the caller has not
    // passed it already.
    const QStringList read = arguments ? QStringList() : readArguments(pid);
    const QStringList &args = arguments ? *arguments : read;
    if (args.isEmpty())
        return kept;
    const QString &first = args.constFirst();
    // Without a slash lastIndexOf() gives -1 and the whole word is kept. A comm of
    // "gnome-terminal-" and a first word ending in "/gnome-terminal-server" yield
    // "gnome-terminal-server".
    const QString base = first.mid(first.lastIndexOf(QLatin1Char('/')) + 1);
    // A process that renamed itself, or a script whose interpreter comes
    // first, keeps the kernel's name.
    return base.startsWith(kept) ? base : kept;
}

bool VoPtyForegroundReader::read(long group, unsigned long ttyNr, Found *found)
{
    // If the process vanishes during the first attempt, the second may settle on another member of
    // the group. *found is filled only after the recheck, so it is untouched on failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        VoPtyProcStat stat;
        const long pid = find(group, ttyNr, &stat);
        if (pid <= 0)
            return false;
        const QStringList arguments = readArguments(pid);
        char cwdPath[PATH_MAX];
        snprintf(cwdPath, sizeof(cwdPath), "%s/%ld/cwd", m_root.constData(), pid);
        char cwd[4096];
        const ssize_t n = ::readlink(cwdPath, cwd, sizeof(cwd));

        // Read again: the process may have ended and its pid been reused
        // while its files were read.
        VoPtyProcStat again;
        if (!isLiveMember(pid, stat.pgrp, ttyNr, &again))
            continue;
        found->pid = pid;
        found->name = name(pid, stat.comm, &arguments);
        found->arguments = arguments;
        // readlink() adds no terminator, hence the explicit length. An unreadable link leaves the
        // directory empty without failing the whole lookup.
        found->workingDirectory = n > 0 ? QFile::decodeName(QByteArray(cwd, int(n))) : QString();
        return true;
    }
    return false;
}
