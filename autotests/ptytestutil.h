// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef PTYTESTUTIL_H
#define PTYTESTUTIL_H

#include <QtCore/QDir>
#include <QtCore/QStringList>
#include <QtTest/QTest>

#include <fcntl.h>

namespace PtyTest {

// The descriptors this process holds, as "fd -> target" lines, so that a
// leak shows what leaked.
inline QStringList openDescriptors()
{
    QStringList result;
    const QDir dir(QStringLiteral("/proc/self/fd"));
    const QStringList entries = dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const QString target = QFile::symLinkTarget(dir.filePath(entry));
        // The directory listing itself holds one while it is read.
        if (target.isEmpty() || target.startsWith(QLatin1String("/proc/")))
            continue;
        result << entry + QLatin1String(" -> ") + target;
    }
    result.sort();
    return result;
}

inline bool hasCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// Counts descriptors in init() and compares in cleanup(): every test of a
// class then checks for leaks without a line of its own.
class FdLeakGuard
{
public:
    void start() { m_before = openDescriptors(); }
    void check() const { QCOMPARE(openDescriptors(), m_before); }

private:
    QStringList m_before;
};

} // namespace PtyTest

#endif // PTYTESTUTIL_H
