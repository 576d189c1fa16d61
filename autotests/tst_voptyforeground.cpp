// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptyforeground_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

// The foreground reader on fixture trees laid out as /proc: one directory
// per process with its "stat", "cmdline" and "cwd".
class tst_VoPtyForeground : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and before each data row, so a row never sees
    // the processes of the row before it.
    void init();

    void findsTheAnsweringMember_data();
    void findsTheAnsweringMember();
    void membersFoundLastSpareTheScan();
    void nameInFull_data();
    void nameInFull();
    void readGivesArgumentsAndDirectory();

private:
    // The number is the kernel's encoding of the device, major 136 and minor 0: 136 * 256 + 0 =
    // 34816. Minor 1 gives the next constant.
    static constexpr unsigned long Tty = 34816;       // /dev/pts/0
    static constexpr unsigned long OtherTty = 34817;  // /dev/pts/1

    // Writes the process directory with its "stat" and "cmdline" but no "cwd"; a test that needs
    // one links it itself. A failing QVERIFY in here records the failure and leaves this helper,
    // while the calling test runs on.
    void addProcess(long pid, const QByteArray &comm, char state, long pgrp, unsigned long ttyNr,
                    const QByteArray &cmdline = QByteArray());
    void removeProcess(long pid) { QVERIFY(QDir(m_root->filePath(QString::number(pid))).removeRecursively()); }
    QByteArray root() const { return QFile::encodeName(m_root->path()); }

    // Owns the tree standing in for /proc. Resetting the pointer deletes the previous directory
    // with all its content.
    QScopedPointer<QTemporaryDir> m_root;
};

void tst_VoPtyForeground::init()
{
    m_root.reset(new QTemporaryDir);
    QVERIFY(m_root->isValid());
    // Entries /proc has beside the processes, which the scan skips.
    QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("self")));
    QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("sys")));
}

void tst_VoPtyForeground::addProcess(long pid, const QByteArray &comm, char state, long pgrp,
                                     unsigned long ttyNr, const QByteArray &cmdline)
{
    const QString dir = m_root->filePath(QString::number(pid));
    QVERIFY(QDir().mkpath(dir));
    QFile stat(dir + QStringLiteral("/stat"));
    // Opening for writing truncates, so adding a pid a second time replaces its record.
    // membersFoundLastSpareTheScan() uses this to turn the live 105 into a zombie.
    QVERIFY(stat.open(QIODevice::WriteOnly));
    // pid (comm) state ppid pgrp session tty_nr tpgid flags ...
    stat.write(QByteArray::number(qint64(pid)) + " (" + comm + ") " + state + " 1 "
               + QByteArray::number(qint64(pgrp)) + " 1 " + QByteArray::number(qulonglong(ttyNr))
               + " " + QByteArray::number(qint64(pgrp)) + " 4194304 0 0 0 0\n");
    // Closing flushes the record to disk before a reader opens it; "cmdline" is flushed when its
    // QFile goes out of scope.
    stat.close();
    QFile args(dir + QStringLiteral("/cmdline"));
    QVERIFY(args.open(QIODevice::WriteOnly));
    args.write(cmdline);
}

void tst_VoPtyForeground::findsTheAnsweringMember_data()
{
    // "pid comm state pgrp tty" per process; the group asked for is 100.
    QTest::addColumn<QStringList>("processes");
    // 0 stands for no process found, in which case the comm column is not compared.
    QTest::addColumn<long>("expected");
    QTest::addColumn<QString>("comm");

    QTest::newRow("leader alive") << QStringList{QStringLiteral("100 bash S 100 0"), QStringLiteral("101 sleep S 100 0")}
                                  << 100L << QStringLiteral("bash");
    // 105 is created first, yet 103 is expected: among live members the smallest pid answers,
    // whatever order the directory lists them in.
    QTest::newRow("dead leader") << QStringList{QStringLiteral("105 cat S 100 0"), QStringLiteral("103 sleep S 100 0")}
                                 << 103L << QStringLiteral("sleep");
    // A zombie leader still has its directory and its group, so the state letter has to rule it
    // out.
    QTest::newRow("zombie leader") << QStringList{QStringLiteral("100 sleep Z 100 0"), QStringLiteral("104 cat R 100 0")}
                                   << 104L << QStringLiteral("cat");
    QTest::newRow("zombie and dead members")
        << QStringList{QStringLiteral("102 sleep Z 100 0"), QStringLiteral("106 x X 100 0"), QStringLiteral("107 less S 100 0")}
        << 107L << QStringLiteral("less");
    // 101 has the right group on the wrong terminal and 102 the reverse. 108 matches on both
    // counts.
    QTest::newRow("other terminal and other group")
        << QStringList{QStringLiteral("101 vim S 100 1"), QStringLiteral("102 vim S 200 0"), QStringLiteral("108 top S 100 0")}
        << 108L << QStringLiteral("top");
    // The record reads "100 (a (b) ) c) S ...", so the name ends at the last closing parenthesis;
    // stopping at the first would give "a (b" and shift every later field.
    QTest::newRow("name with spaces and parentheses")
        << QStringList{QStringLiteral("100 a_(b)_)_c S 100 0")} << 100L << QStringLiteral("a (b) ) c");
    QTest::newRow("nothing left") << QStringList{QStringLiteral("102 sleep Z 100 0")} << 0L << QString();
}

void tst_VoPtyForeground::findsTheAnsweringMember()
{
    QFETCH(QStringList, processes);
    QFETCH(long, expected);
    QFETCH(QString, comm);

    for (const QString &line : qAsConst(processes)) {
        const QStringList f = line.split(QLatin1Char(' '));
        // The row is split at spaces, so names carry underscores in their place, turned back here:
        // "a_(b)_)_c" becomes "a (b) ) c".
        addProcess(f.at(0).toLong(), f.at(1).toLocal8Bit().replace('_', ' '), f.at(2).at(0).toLatin1(),
                   f.at(3).toLong(), f.at(4) == QLatin1String("1") ? OtherTty : Tty);
    }
    VoPtyForegroundReader reader(root());
    VoPtyProcStat stat;
    QCOMPARE(reader.find(100, Tty, &stat), expected);
    if (expected)
        QCOMPARE(QString::fromLocal8Bit(stat.comm), comm);
    // No terminal or no group: nothing, and nothing looked at.
    const int scans = reader.scans();
    QCOMPARE(reader.find(0, Tty, &stat), 0L);
    QCOMPARE(reader.find(100, 0, &stat), 0L);
    QCOMPARE(reader.scans(), scans);
}

void tst_VoPtyForeground::membersFoundLastSpareTheScan()
{
    // A pipeline whose first command ended: 100 is gone.
    addProcess(103, "sleep", 'S', 100, Tty);
    addProcess(105, "cat", 'S', 100, Tty);
    VoPtyForegroundReader reader(root());
    VoPtyProcStat stat;
    QCOMPARE(reader.find(100, Tty, &stat), 103L);
    // The leader's directory does not exist, so this first answer cost one scan.
    QCOMPARE(reader.scans(), 1);
    // Polled again: the member found last answers without a scan.
    QCOMPARE(reader.find(100, Tty, &stat), 103L);
    QCOMPARE(reader.find(100, Tty, &stat), 103L);
    QCOMPARE(reader.scans(), 1);

    // It ended: the next member found last time answers, still no scan.
    removeProcess(103);
    // 105 was seen by the first scan though 103 was the answer, so the reader has to remember the
    // whole group and not just the member it returned.
    QCOMPARE(reader.find(100, Tty, &stat), 105L);
    QCOMPARE(QString::fromLocal8Bit(stat.comm), QStringLiteral("cat"));
    QCOMPARE(reader.scans(), 1);

    // All of them gone (one a zombie): a scan finds the newcomer.
    addProcess(105, "cat", 'Z', 100, Tty);
    addProcess(109, "tail", 'S', 100, Tty);
    // 105 still has a directory but now reads Z, so no remembered member is left to answer and the
    // count goes to 2.
    QCOMPARE(reader.find(100, Tty, &stat), 109L);
    QCOMPARE(reader.scans(), 2);

    // Another group on the terminal is looked for afresh.
    addProcess(110, "top", 'S', 200, Tty);
    QCOMPARE(reader.find(200, Tty, &stat), 110L);
    QCOMPARE(reader.scans(), 3);
    // And the live leader needs no scan at all.
    addProcess(100, "bash", 'S', 100, Tty);
    QCOMPARE(reader.find(100, Tty, &stat), 100L);
    QCOMPARE(reader.scans(), 3);
}

void tst_VoPtyForeground::nameInFull_data()
{
    QTest::addColumn<QByteArray>("comm");      // as the kernel keeps it, at most 15 bytes
    QTest::addColumn<QByteArray>("cmdline");   // NUL-separated
    QTest::addColumn<QString>("name");

    // The length is passed because the data contains NULs, at which a plain C string would stop: 4
    // bytes for "vim" and 6 for "a.txt", each with its NUL, make 10.
    QTest::newRow("short name") << QByteArray("vim") << QByteArray("vim\0a.txt\0", 10) << QStringLiteral("vim");
    // A name under 15 bytes cannot have been cut, so the rewritten command line must not replace
    // it.
    QTest::newRow("short name, other command line")
        << QByteArray("sshd") << QByteArray("sshd: alice@pts/3\0", 18) << QStringLiteral("sshd");
    QTest::newRow("login shell") << QByteArray("bash") << QByteArray("-bash\0", 6) << QStringLiteral("bash");
    QTest::newRow("15-byte name, not cut")
        << QByteArray("fifteen-bytes-x") << QByteArray("./fifteen-bytes-x\0", 18) << QStringLiteral("fifteen-bytes-x");
    // The literal is split before "30" because "\030" would be read as one octal escape. The first
    // argument's file name begins with the 15 bytes kept, so it supplies the rest.
    QTest::newRow("29-byte name")
        << QByteArray("sleep-with-a-ra") << QByteArray("/opt/bin/sleep-with-a-rather-long-name\0" "30\0", 42)
        << QStringLiteral("sleep-with-a-rather-long-name");
    // The first argument's file name is "sh", which does not begin with the kernel's name, so the
    // cut name stands.
    QTest::newRow("script run through sh")
        << QByteArray("long-script-nam") << QByteArray("/bin/sh\0./long-script-name.sh\0", 31)
        << QStringLiteral("long-script-nam");
    QTest::newRow("renamed itself (PR_SET_NAME)")
        << QByteArray("worker-thread-1") << QByteArray("/usr/bin/python3\0serve.py\0", 26)
        << QStringLiteral("worker-thread-1");
    // The slash belongs to the name and must not be taken for a path separator.
    QTest::newRow("15 bytes, no command line") << QByteArray("kworker/u16:2-e") << QByteArray()
                                               << QStringLiteral("kworker/u16:2-e");
}

void tst_VoPtyForeground::nameInFull()
{
    QFETCH(QByteArray, comm);
    QFETCH(QByteArray, cmdline);
    QFETCH(QString, name);

    addProcess(100, comm, 'S', 100, Tty, cmdline);
    VoPtyForegroundReader reader(root());
    VoPtyProcStat stat;
    QCOMPARE(reader.find(100, Tty, &stat), 100L);
    QCOMPARE(reader.name(100, stat.comm), name);
    VoPtyForegroundReader::Found found;
    // read() goes through the whole lookup by itself and must agree with find() followed by
    // name(); it succeeds here although the process has no "cwd".
    QVERIFY(reader.read(100, Tty, &found));
    QCOMPARE(found.name, name);
}

void tst_VoPtyForeground::readGivesArgumentsAndDirectory()
{
    addProcess(103, "sleep", 'S', 100, Tty, QByteArray("sleep\0" "31\0", 9));
    // The link goes inside the directory that addProcess() made, so it has to come after that
    // call.
    QVERIFY(QFile::link(QDir::tempPath(), m_root->filePath(QStringLiteral("103/cwd"))));
    VoPtyForegroundReader reader(root());
    VoPtyForegroundReader::Found found;
    QVERIFY(reader.read(100, Tty, &found));
    QCOMPARE(found.pid, 103L);
    QCOMPARE(found.name, QStringLiteral("sleep"));
    // The NUL that ends the last argument must not yield an empty third one.
    QCOMPARE(found.arguments, QStringList({QStringLiteral("sleep"), QStringLiteral("31")}));
    QCOMPARE(found.workingDirectory, QDir::tempPath());

    // Gone between the look and the read: nothing stale is answered.
    removeProcess(103);
    // The reader still remembers 103 from the read above, so it must check the process again
    // before answering.
    QVERIFY(!reader.read(100, Tty, &found));
}

QTEST_GUILESS_MAIN(tst_VoPtyForeground)

#include "tst_voptyforeground.moc"
