// SPDX-License-Identifier: LGPL-2.1-or-later

// Many terminals in one event loop: none starves while others flood, a few
// hundred start, echo and end with nothing left behind, and a start at the
// descriptor limit fails cleanly.

#include "ptytestutil.h"

#include <voptydevice.h>
#include <voptyprocess.h>

#include <QtCore/QVector>
#include <QtTest/QTest>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

constexpr int WaitMs = 60000;
// A start at the limit that went through answers at once.
constexpr int LimitWaitMs = 5000;

VoPtyProcess *newTerminal(const QString &program, const QStringList &args = QStringList())
{
    VoPtyProcess *p = new VoPtyProcess;
    p->setPtyChannels(VoPtyProcess::AllChannels);
    p->setProgram(program, args);
    return p;
}

// Raises the soft descriptor limit to at least want (as far as the hard
// limit allows) and gives the old one back when it goes.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t want)
    {
        m_saved = ::getrlimit(RLIMIT_NOFILE, &m_old) == 0;
        if (m_saved && m_old.rlim_cur != RLIM_INFINITY && m_old.rlim_cur < want) {
            struct rlimit raised = m_old;
            raised.rlim_cur = std::min(want, m_old.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
    }
    ~DescriptorLimit()
    {
        if (m_saved)
            ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    static rlim_t current()
    {
        struct rlimit l;
        return ::getrlimit(RLIMIT_NOFILE, &l) == 0 ? l.rlim_cur : 0;
    }

private:
    struct rlimit m_old;
    bool m_saved = false;
};

// Takes every free descriptor but `spare`; gives them back when it goes.
class DescriptorFiller
{
public:
    explicit DescriptorFiller(int spare)
    {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                m_full = errno == EMFILE;
                break;
            }
            m_fds.push_back(fd);
        }
        for (int i = 0; i < spare && !m_fds.empty(); ++i) {
            ::close(m_fds.back());
            m_fds.pop_back();
        }
    }
    ~DescriptorFiller() { release(); }
    void release()
    {
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }
    bool reachedLimit() const { return m_full; }

private:
    std::vector<int> m_fds;
    bool m_full = false;
};

} // namespace

class tst_ManyTerminals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init() { m_fds.start(); }
    void cleanup() { m_fds.check(); }

    void roundTripCompletesWhileOthersFlood();
    void manyTerminalsStartEchoAndEnd();
    void inputPipeOnlyWhenInputIsOffTheTerminal();
    void startAtDescriptorLimitFailsCleanly_data();
    void startAtDescriptorLimitFailsCleanly();

private:
    PtyTest::FdLeakGuard m_fds;
};

void tst_ManyTerminals::initTestCase()
{
    // Qt keeps descriptors of its own from the first process on (the child
    // reaping machinery); they must not count as a test's leak.
    VoPtyProcess warmUp;
    warmUp.setProgram(QStringLiteral("true"), {});
    warmUp.start();
    QVERIFY(warmUp.waitForFinished(WaitMs));
    QProcess plain;
    plain.start(QStringLiteral("true"), QStringList());
    QVERIFY(plain.waitForFinished(WaitMs));
}

// One terminal's round trips go through while 16 others flood the same event
// loop: each terminal gets its turn (the time-out only says that nothing
// starves, not how fast).
void tst_ManyTerminals::roundTripCompletesWhileOthersFlood()
{
    std::vector<std::unique_ptr<VoPtyProcess>> flooders;
    QVector<qint64> flooded(16, 0);
    for (int i = 0; i < flooded.size(); ++i) {
        flooders.emplace_back(newTerminal(QStringLiteral("cat"), {QStringLiteral("/dev/zero")}));
        VoPtyDevice *pty = flooders.back()->pty();
        connect(pty, &QIODevice::readyRead, this, [pty, i, &flooded] { flooded[i] += pty->readAll().size(); });
    }
    std::unique_ptr<VoPtyProcess> echo(newTerminal(QStringLiteral("cat")));
    QByteArray echoed;
    connect(echo->pty(), &QIODevice::readyRead, this, [&] { echoed += echo->pty()->readAll(); });

    for (auto &p : flooders) {
        p->start();
        p->pty()->closeSlave();
    }
    echo->start();
    echo->pty()->closeSlave();
    QVERIFY(echo->waitForStarted(WaitMs));
    // Every flooder is under way before the round trips start.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(flooded.cbegin(), flooded.cend(), [](qint64 n) { return n > 0; }),
                             WaitMs);

    for (int trip = 0; trip < 20; ++trip) {
        const QByteArray line = "trip " + QByteArray::number(trip) + "\n";
        echoed.clear();
        echo->pty()->write(line);
        // The terminal's echo and cat's copy.
        QTRY_VERIFY_WITH_TIMEOUT(echoed.count(line.trimmed()) >= 2, WaitMs);
    }

    // And the floods went on meanwhile.
    const QVector<qint64> before = flooded;
    QTRY_VERIFY_WITH_TIMEOUT([&] {
        for (int i = 0; i < flooded.size(); ++i)
            if (flooded[i] <= before[i])
                return false;
        return true;
    }(), WaitMs);
    for (auto &p : flooders)
        QCOMPARE(p->state(), QProcess::Running);
}

// A few hundred terminals at once start, echo and end, the host keeping
// no descriptor for a terminal that it does not need.
void tst_ManyTerminals::manyTerminalsStartEchoAndEnd()
{
    constexpr int Count = 200;
    // A terminal costs the host up to 3 descriptors while it runs (the
    // master, and Qt 5's child-exit pipe or Qt 6's pidfd), and for a moment
    // during its start QProcess's pipes: 1024 would not do.
    const DescriptorLimit limit(4096);
    if (DescriptorLimit::current() < 8 * Count)
        QSKIP("the hard descriptor limit is too low for this test");

    std::vector<std::unique_ptr<VoPtyProcess>> terms;
    QVector<QByteArray> output(Count);
    int started = 0;
    int finished = 0;
    int ended = 0;
    const int fdsBefore = PtyTest::openDescriptors().size();
    for (int i = 0; i < Count; ++i) {
        terms.emplace_back(newTerminal(QStringLiteral("cat")));
        VoPtyProcess *p = terms.back().get();
        VoPtyDevice *pty = p->pty();
        connect(pty, &QIODevice::readyRead, this, [pty, i, &output] { output[i] += pty->readAll(); });
        connect(pty, &VoPtyDevice::readEof, this, [pty, i, &output, &ended] {
            output[i] += pty->readAll();
            ++ended;
        });
        connect(p, &QProcess::started, this, [&started] { ++started; });
        connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                [&finished] { ++finished; });
    }
    for (auto &p : terms) {
        p->start();
        p->pty()->closeSlave();
    }
    QTRY_COMPARE_WITH_TIMEOUT(started, Count, WaitMs);

    // No pipe of QProcess's for a channel on the terminal: the master and
    // the child-exit descriptors of Qt are all a running terminal keeps,
    // besides the one epoll set of the thread that holds all the masters.
    const int perTerminal = QT_VERSION_MAJOR == 5 ? 3 : 2;
    QTRY_VERIFY_WITH_TIMEOUT(PtyTest::openDescriptors().size() - fdsBefore <= perTerminal * Count + 1, WaitMs);

    for (int i = 0; i < Count; ++i)
        terms[size_t(i)]->pty()->write("line " + QByteArray::number(i) + "\n");
    for (int i = 0; i < Count; ++i) {
        const QByteArray line = "line " + QByteArray::number(i) + "\r\n";
        QTRY_VERIFY_WITH_TIMEOUT(output[i].count(line) == 2, WaitMs);
    }
    // ^D at the start of a line: cat sees the end of its input.
    for (auto &p : terms)
        p->pty()->write("\x04");
    QTRY_COMPARE_WITH_TIMEOUT(finished, Count, WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(ended, Count, WaitMs);
    for (auto &p : terms) {
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
    }
    terms.clear();
}

// QProcess's input pipe goes when the input is on the terminal (its write
// end would be kept for nothing, and bytes written there lost), and comes
// back for a start whose input is not; the channel modes stay as set.
void tst_ManyTerminals::inputPipeOnlyWhenInputIsOffTheTerminal()
{
    std::unique_ptr<VoPtyProcess> p(newTerminal(QStringLiteral("cat")));
    p->start();
    p->pty()->closeSlave();
    QVERIFY(p->waitForStarted(WaitMs));
    QCOMPARE(p->write("lost\n"), qint64(0));
    QCOMPARE(p->inputChannelMode(), QProcess::ManagedInputChannel);
    QCOMPARE(p->processChannelMode(), QProcess::SeparateChannels);
    p->pty()->write("\x04");
    QVERIFY(p->pty()->waitForBytesWritten(WaitMs));
    QVERIFY(p->waitForFinished(WaitMs));

    p->setPtyChannels(VoPtyProcess::NoChannels);
    p->start();
    QVERIFY(p->waitForStarted(WaitMs));
    QCOMPARE(p->write("kept\n"), qint64(5));
    p->closeWriteChannel();
    QVERIFY(p->waitForFinished(WaitMs));
    QCOMPARE(p->readAllStandardOutput(), QByteArray("kept\n"));
}

void tst_ManyTerminals::startAtDescriptorLimitFailsCleanly_data()
{
    QTest::addColumn<int>("spare");
    QTest::addColumn<bool>("restart");
    // Each step of a start that takes descriptors in turn meets the limit.
    for (int spare = 0; spare <= 12; ++spare) {
        QTest::addRow("first start, %d spare", spare) << spare << false;
        QTest::addRow("restart, %d spare", spare) << spare << true;
    }
}

// At EMFILE a start either fails with FailedToStart, leaving nothing behind
// (no child, no descriptor), or runs its child on the terminal, never off it.
void tst_ManyTerminals::startAtDescriptorLimitFailsCleanly()
{
    QFETCH(int, spare);
    QFETCH(bool, restart);

    const QStringList before = PtyTest::openDescriptors();
    const int children = PtyTest::childProcessCount();
    {
        std::unique_ptr<VoPtyProcess> p(newTerminal(QStringLiteral("cat")));
        QByteArray output;
        connect(p->pty(), &QIODevice::readyRead, this, [&] { output += p->pty()->readAll(); });
        if (restart) {
            p->start();
            p->pty()->closeSlave();
            QVERIFY(p->waitForStarted(WaitMs));
            p->pty()->write("\x04");
            QVERIFY(p->pty()->waitForBytesWritten(WaitMs));
            QVERIFY(p->waitForFinished(WaitMs));
        }
        QProcess::ProcessError error = QProcess::UnknownError;
        connect(p.get(), &QProcess::errorOccurred, this, [&](QProcess::ProcessError e) { error = e; });

        DescriptorFiller filler(spare);
        QVERIFY(filler.reachedLimit());
        p->start();
        const bool ran = p->waitForStarted(LimitWaitMs);
        filler.release();
        p->pty()->closeSlave();
        if (!ran) {
            QCOMPARE(error, QProcess::FailedToStart);
            QCOMPARE(p->state(), QProcess::NotRunning);
        } else {
            // On the terminal: what is typed there comes back, twice.
            p->pty()->write("ping\n");
            QTRY_VERIFY_WITH_TIMEOUT(output.count("ping\r\n") == 2, LimitWaitMs);
            p->pty()->write("\x04");
            QVERIFY(p->pty()->waitForBytesWritten(WaitMs));
            QVERIFY(p->waitForFinished(WaitMs));
            QCOMPARE(p->exitCode(), 0);
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(PtyTest::childProcessCount(), children, WaitMs);
    // Qt 6.4's QProcess keeps a pipe after some failed starts, a plain
    // QProcess as well: none of ours. Anything else left fails the test
    // (here or in the fixture's comparison).
    QStringList left;
    for (const QString &entry : PtyTest::openDescriptors()) {
        if (!before.contains(entry))
            left << entry;
    }
    if (QT_VERSION_MAJOR == 6 && left.size() == 1 && left.constFirst().contains(QLatin1String(" pipe:[")))
        m_fds.start();
}

QTEST_GUILESS_MAIN(tst_ManyTerminals)

#include "tst_manyterminals.moc"
