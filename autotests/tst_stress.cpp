// SPDX-License-Identifier: LGPL-2.1-or-later

// Long runs: thousands of children, tens of megabytes, a hundred terminals
// in one event loop. Each run is fixed in count, every wait has a bound, and
// the figures are printed so that a regression shows in the log as well.
//
// VOPTY_STRESS_SCALE (percent, default 100) shrinks the counts and sizes,
// for builds that run many times slower (sanitizers).

#include "ptytestutil.h"

#include "voptydevice_p.h"
#include "voptyprocess.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <termios.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Runs child processes on pseudo terminals in bulk and checks that no byte, descriptor or child
// goes astray. A test sets up the terminal and its channels, starts the child, waits for the start
// and then closes the parent's slave, because the master sees no end of input while a slave is
// still open here. It then turns the event loop, or blocks in waits, until readEof has come and
// the process has ended, which are two separate events. PeekPty reaches the protected private
// record through a member pointer, so that a test can put its own login record helper in place.
class PeekPty : public VoPty
{
public:
    static VoPtyPrivate *record(VoPty *pty) { return (pty->*(&PeekPty::d_ptr)).data(); }
};

// Unset, non-numeric, zero, negative and 100 or more all mean the full value, so the variable can
// shrink a run but not grow it. The product is taken in 64 bits because 64 MiB times a percentage
// overflows an int. With 10 percent, scaled(2000, 100) gives 200; with 2 percent the result would
// be 40, and least lifts it to 100.
int scaled(int full, int least)
{
    bool ok = false;
    const int percent = qEnvironmentVariableIntValue("VOPTY_STRESS_SCALE", &ok);
    if (!ok || percent <= 0 || percent >= 100)
        return full;
    return std::max(least, int(qint64(full) * percent / 100));
}

// With OPOST off the terminal passes output through as written, whatever the other output flags
// say. The remaining modes are read first and written back unchanged; false means that the modes
// could not be read or set.
bool clearOutputProcessing(VoPty *pty)
{
    struct termios mode;
    if (!pty->tcGetAttr(&mode))
        return false;
    mode.c_oflag &= ~tcflag_t(OPOST);
    return pty->tcSetAttr(&mode);
}

// Raw mode also turns off line editing, signal characters and flow control, so bytes such as 0x03,
// 0x04 or 0x13 inside random data reach the child as plain data.
bool makeRaw(VoPty *pty)
{
    struct termios mode;
    if (!pty->tcGetAttr(&mode))
        return false;
    ::cfmakeraw(&mode);
    return pty->tcSetAttr(&mode);
}

// The fallback writes no log, which is why the count of log entries in
// cyclesLeaveNoDescriptorOrChild() is compiled under the same macro.
QString fakeUtempter()
{
#ifdef VOPTY_HELPER_FAKE_UTEMPTER
    return QStringLiteral(VOPTY_HELPER_FAKE_UTEMPTER);
#else
    return QStringLiteral("/bin/true");
#endif
}

// One child on a terminal, with what it printed and when input ended.
struct Run
{
    // The slots capture this, so a Run must stay at its address once built; keep it on the stack
    // or behind a pointer. A masterFd of -1 stands for no descriptor handed in.
    explicit Run(int masterFd = -1)
        : proc(new VoPtyProcess(masterFd))
    {
        VoPtyDevice *pty = proc->pty();
        QObject::connect(pty, &QIODevice::readyRead, pty, [this] { output += proc->pty()->readAll(); });
        // Bytes still unread at the end go into outputAtEof but not into output. The two are equal
        // only if readyRead had delivered everything before readEof.
        QObject::connect(pty, &VoPtyDevice::readEof, pty, [this] {
            ++eofs;
            outputAtEof = output + proc->pty()->readAll();
        });
    }

    // Either event may come first, so both are asked for.
    bool done() const { return eofs > 0 && proc->state() == QProcess::NotRunning; }

    std::unique_ptr<VoPtyProcess> proc;
    QByteArray output;
    QByteArray outputAtEof;
    int eofs = 0;
};

} // namespace

class TestStress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cyclesLeaveNoDescriptorOrChild();
    void shortLivedChildrenLoseNoLine();
    void randomDataFromChild_data();
    void randomDataFromChild();
    void randomDataIntoChild_data();
    void randomDataIntoChild();
    void hundredCatsAtOnce();
};

// Runs four kinds of terminal life in turn and compares the descriptor list and child count from
// before the loop with those after it. A full run of 2000 cycles has 500 of each kind, which makes
// 500 killed children and 750 login records: 500 from kind 2 and 250 from kind 3.
void TestStress::cyclesLeaveNoDescriptorOrChild()
{
    const int cycles = scaled(2000, 100);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("utempter.log"));
    // Set before the first start, since a child gets the environment as it stands when it is
    // started.
    qputenv("VOPTY_FAKE_UTEMPTER_LOG", QFile::encodeName(log));

    const QStringList fdsBefore = PtyTest::openDescriptors();
    const int childrenBefore = PtyTest::childProcessCount();
    int logins = 0;
    int killed = 0;
    QElapsedTimer clock;
    clock.start();

    for (int i = 0; i < cycles; ++i) {
        // 0 is a plain run, 1 runs on a master opened by another object, 2 adds a login record,
        // and 3 is destroyed while its child runs.
        const int kind = i % 4;
        const QByteArray line = "cycle " + QByteArray::number(i);

        if (kind == 3) {
            // Destroyed while the child runs; every other time with a
            // record that the destructor has to remove.
            auto proc = std::make_unique<VoPtyProcess>();
            proc->setPtyChannels(VoPtyProcess::AllChannels);
            // Here i % 4 is 3, so i % 8 is either 3 or 7: cycle 3 goes without a record, cycle 7
            // with one.
            if (i % 8 == 7) {
                PeekPty::record(proc->pty())->utempterPath = fakeUtempter();
                proc->setUseUtmp(true);
                ++logins;
            }
            // Sleeps longer than the 10 seconds allowed for the child count below, so a child left
            // alive by the last cycles cannot end by itself in time and hide the leak.
            proc->setProgram(QStringLiteral("sleep"), {QStringLiteral("30")});
            proc->start();
            QVERIFY2(proc->waitForStarted(30000), qPrintable(proc->errorString()));
            proc->pty()->closeSlave();
            proc.reset();
            ++killed;
            continue;
        }

        // Declared ahead of run so that it is destroyed after it: the descriptor lent to run in
        // kind 1 belongs to an object that outlives it.
        VoPty owner;
        if (kind == 1)
            QVERIFY(owner.open());
        Run run(kind == 1 ? owner.masterFd() : -1);
        VoPtyProcess *proc = run.proc.get();
        // The terminal has to be there from construction on, before any start.
        QVERIFY(proc->pty()->masterFd() >= 0);
        if (kind == 2) {
            PeekPty::record(proc->pty())->utempterPath = fakeUtempter();
            proc->setUseUtmp(true);
            ++logins;
        }
        proc->setPtyChannels(VoPtyProcess::AllChannels);
        proc->setProgram(QStringLiteral("/bin/echo"), {QString::fromLatin1(line)});
        proc->start();
        QVERIFY2(proc->waitForStarted(30000), qPrintable(proc->errorString()));
        // In kind 1 the owner may hold a slave as well, and a single one left open in this process
        // would keep readEof from coming.
        proc->pty()->closeSlave();
        owner.closeSlave();
        QVERIFY2(PtyTest::spinUntil([&] { return run.done(); }, 30000), line.constData());
        QCOMPARE(run.eofs, 1);
        // The terminal's default output processing turns the newline of echo into "\r\n".
        QCOMPARE(run.outputAtEof, line + "\r\n");
    }
    const qint64 elapsed = clock.elapsed();

    QVERIFY(PtyTest::spinUntil([&] { return PtyTest::childProcessCount() == childrenBefore; }, 10000));
    const QStringList fdsAfter = PtyTest::openDescriptors();
    const int childrenAfter = PtyTest::childProcessCount();
    qInfo("%d cycles (%d killed while running, %d with login records) in %lld ms: "
          "descriptors %d before, %d after; children %d before, %d after",
          cycles, killed, logins, elapsed, int(fdsBefore.size()), int(fdsAfter.size()),
          childrenBefore, childrenAfter);
    // Compared entry by entry, not just by number, and only after the figures are printed, so a
    // failing run still logs them.
    QCOMPARE(fdsAfter, fdsBefore);
    QCOMPARE(childrenAfter, childrenBefore);

#ifdef VOPTY_HELPER_FAKE_UTEMPTER
    // Every record added was removed, once.
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray entries = file.readAll();
    QCOMPARE(entries.count("arg add\n"), logins);
    QCOMPARE(entries.count("arg del\n"), logins);
#endif
    qunsetenv("VOPTY_FAKE_UTEMPTER_LOG");
}

// Children that print and exit at once are where a terminal loses the last
// bytes: the slave is gone before the parent reads.
void TestStress::shortLivedChildrenLoseNoLine()
{
    // A full run makes 12 batches of 25. The smallest, 30 children, makes one of 25 and one of 5,
    // which is what the min() below is for.
    const int children = scaled(300, 30);
    const int batch = 25;
    const QByteArray text = "the quick brown fox jumps over the lazy dog";

    const int childrenBefore = PtyTest::childProcessCount();
    int whole = 0;
    QByteArrayList lost;
    for (int first = 0; first < children; first += batch) {
        // Held by pointer because the slots of a Run keep its address, which must not change when
        // the vector grows.
        std::vector<std::unique_ptr<Run>> runs;
        const int count = std::min(batch, children - first);
        for (int i = 0; i < count; ++i) {
            runs.push_back(std::make_unique<Run>());
            VoPtyProcess *proc = runs.back()->proc.get();
            proc->setPtyChannels(VoPtyProcess::AllChannels);
            proc->setProgram(QStringLiteral("/bin/echo"),
                             {QStringLiteral("child %1: ").arg(first + i) + QString::fromLatin1(text)});
            proc->start();
        }
        // A loop of its own, so that the whole batch is started before the first wait and the
        // children overlap.
        for (auto &run : runs) {
            QVERIFY2(run->proc->waitForStarted(30000), qPrintable(run->proc->errorString()));
            run->proc->pty()->closeSlave();
        }
        QVERIFY(PtyTest::spinUntil([&] {
            return std::all_of(runs.begin(), runs.end(), [](const std::unique_ptr<Run> &r) { return r->done(); });
        }, 60000));
        for (int i = 0; i < count; ++i) {
            const QByteArray expected = "child " + QByteArray::number(first + i) + ": " + text + "\r\n";
            QCOMPARE(runs[i]->eofs, 1);
            QCOMPARE(runs[i]->proc->exitCode(), 0);
            // Asking for both catches a line whose tail was picked up only inside the readEof
            // slot: outputAtEof would be whole, output short.
            if (runs[i]->outputAtEof == expected && runs[i]->output == expected)
                ++whole;
            else
                lost << expected.trimmed() + " -> \"" + runs[i]->outputAtEof + '"';
        }
    }
    qInfo("%d children, %d lines whole before readEof, %d lost", children, whole, int(lost.size()));
    // Lost lines are gathered over all batches and shown together, so that a failure tells how
    // many and which, not only the first.
    QVERIFY2(lost.isEmpty(), lost.join('\n').constData());
    QCOMPARE(whole, children);
    QCOMPARE(PtyTest::childProcessCount(), childrenBefore);
}

void TestStress::randomDataFromChild_data()
{
    QTest::addColumn<bool>("eventLoop");

    QTest::newRow("event loop") << true;
    QTest::newRow("waits") << false;
}

// Hashes a seeded stream once through a plain pipe and once through the terminal, and compares the
// two. The "waits" row leaves readyRead unconnected, so its data comes from the blocking loop
// alone.
void TestStress::randomDataFromChild()
{
    QFETCH(bool, eventLoop);

    // 64 MiB in full and never under 4 MiB: 10 percent gives 6710886 bytes, while 5 percent would
    // give 3355443 and is raised to 4194304.
    const int size = scaled(64 << 20, 4 << 20);
    const QString seed = QStringLiteral("20261221");

    // The same stream through a pipe is the reference.
    PtyTest::StreamHash reference;
    {
        QProcess pipe;
        pipe.setProgram(QStringLiteral(VOPTY_HELPER_RANDSOURCE));
        pipe.setArguments({seed, QString::number(size)});
        QObject::connect(&pipe, &QProcess::readyReadStandardOutput, &pipe,
                         [&] { reference.add(pipe.readAllStandardOutput()); });
        pipe.start();
        QVERIFY(PtyTest::spinUntil([&] { return pipe.state() == QProcess::NotRunning; }, 120000));
        // Takes whatever the last readyReadStandardOutput left behind; the count below would come
        // out short without it.
        reference.add(pipe.readAllStandardOutput());
        QCOMPARE(reference.count(), qint64(size));
    }

    VoPtyProcess proc;
    VoPtyDevice *pty = proc.pty();
    // Otherwise every '\n' of the stream arrives as "\r\n".
    QVERIFY(clearOutputProcessing(pty));
    proc.setPtyChannels(VoPtyProcess::StdoutChannel);
    proc.setProgram(QStringLiteral(VOPTY_HELPER_RANDSOURCE), {seed, QString::number(size)});

    PtyTest::StreamHash received;
    int eofs = 0;
    connect(pty, &VoPtyDevice::readEof, this, [&] { ++eofs; });
    if (eventLoop)
        connect(pty, &QIODevice::readyRead, this, [&] { received.add(pty->readAll()); });

    QElapsedTimer clock;
    clock.start();
    proc.start();
    QVERIFY(proc.waitForStarted(30000));
    pty->closeSlave();
    if (eventLoop) {
        QVERIFY(PtyTest::spinUntil([&] { return eofs > 0; }, 240000));
    } else {
        const QDeadlineTimer deadline(240000);
        while (eofs == 0) {
            QVERIFY(!deadline.hasExpired());
            // A wait may return false because the input ended during it, which is no error; it
            // counts as one only while readEof has not come.
            if (!pty->waitForReadyRead(30000))
                QVERIFY2(eofs > 0, qPrintable(pty->errorString()));
            received.add(pty->readAll());
        }
    }
    // Bytes may still be buffered when readEof ends either branch, and they belong to the hash.
    received.add(pty->readAll());
    const qint64 elapsed = clock.elapsed();
    QVERIFY(PtyTest::spinUntil([&] { return proc.state() == QProcess::NotRunning; }, 30000));

    qInfo("%lld of %d bytes from the child in %lld ms, hash %s (reference %s)", received.count(), size,
          elapsed, received.line().constData(), reference.line().constData());
    QCOMPARE(eofs, 1);
    QCOMPARE(received.line(), reference.line());
    QCOMPARE(proc.exitCode(), 0);
}

void TestStress::randomDataIntoChild_data()
{
    QTest::addColumn<bool>("eventLoop");

    QTest::newRow("event loop") << true;
    QTest::newRow("waits") << false;
}

// Sends a random stream to a child that answers with what it counted and hashed, and compares that
// answer with the hash taken here. Unlike in randomDataFromChild(), readyRead is connected in both
// rows, so reply fills through the slot during the waits too.
void TestStress::randomDataIntoChild()
{
    QFETCH(bool, eventLoop);

    const int size = scaled(64 << 20, 4 << 20);
    QByteArray data = PtyTest::randomStream(0x64a1b, size);
    PtyTest::StreamHash expected;
    expected.add(data);

    VoPtyProcess proc;
    VoPtyDevice *pty = proc.pty();
    // Raw and without echo: no byte is special, rewritten or sent back.
    QVERIFY(makeRaw(pty));
    QVERIFY(pty->setEcho(false));
    proc.setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
    // In raw mode ^D is ordinary data and cannot end the input, so the child is told the size
    // instead.
    proc.setProgram(QStringLiteral(VOPTY_HELPER_HASHSINK), {QString::number(size)});

    QByteArray reply;
    int eofs = 0;
    qint64 written = 0;
    connect(pty, &VoPtyDevice::readEof, this, [&] { ++eofs; });
    connect(pty, &QIODevice::readyRead, this, [&] { reply += pty->readAll(); });
    connect(pty, &QIODevice::bytesWritten, this, [&](qint64 n) { written += n; });

    QElapsedTimer clock;
    clock.start();
    proc.start();
    QVERIFY(proc.waitForStarted(30000));
    pty->closeSlave();
    // The write must take the full size at once and queue what the terminal has no room for yet;
    // bytesToWrite() then tells how much is left.
    QCOMPARE(pty->write(data), qint64(size));
    data.clear();

    if (eventLoop) {
        QVERIFY(PtyTest::spinUntil([&] { return eofs > 0; }, 240000));
    } else {
        const QDeadlineTimer deadline(240000);
        // The queue is drained first, since the child's answer depends on the whole stream.
        while (pty->bytesToWrite() > 0) {
            QVERIFY(!deadline.hasExpired());
            QVERIFY2(pty->waitForBytesWritten(30000), qPrintable(pty->errorString()));
        }
        while (eofs == 0) {
            QVERIFY(!deadline.hasExpired());
            if (!pty->waitForReadyRead(30000))
                QVERIFY2(eofs > 0, qPrintable(pty->errorString()));
        }
    }
    const qint64 elapsed = clock.elapsed();
    QVERIFY(PtyTest::spinUntil([&] { return proc.state() == QProcess::NotRunning; }, 30000));

    qInfo("%lld of %d bytes into the child in %lld ms; it counted \"%s\", expected \"%s\"; %lld left queued",
          written, size, elapsed, reply.trimmed().constData(), expected.line().constData(), pty->bytesToWrite());
    // A bare '\n', because raw mode has switched output processing off.
    QCOMPARE(reply, expected.line() + '\n');
    QCOMPARE(pty->bytesToWrite(), qint64(0));
    // The sizes reported by bytesWritten must add up exactly: no chunk left out or reported twice.
    QCOMPARE(written, qint64(size));
    QCOMPARE(proc.exitCode(), 0);
}

// Every terminal in one event loop gets its turn: each process sends its
// next line only when cat has sent the last one back, so one that was
// starved would hold the whole run up.
void TestStress::hundredCatsAtOnce()
{
    const int processes = scaled(100, 20);
    const int lines = 200;

    struct Cat
    {
        std::unique_ptr<VoPtyProcess> proc;
        int sent = 0;
        int echoed = 0;
        int eofs = 0;
        QByteArrayList wrong;
    };
    // The process number shows a line that turned up on the wrong terminal, the line number one
    // that was lost or repeated. The padding varies the length from 0 to 59 letters: lineFor(3,
    // 61) ends in a single "d", lineFor(3, 60) in the space.
    auto lineFor = [](int process, int line) {
        return "process " + QByteArray::number(process) + " line " + QByteArray::number(line) + ' '
            + QByteArray(line % 60, char('a' + process % 26));
    };

    const QStringList fdsBefore = PtyTest::openDescriptors();
    const int childrenBefore = PtyTest::childProcessCount();
    // Sized once and not grown afterwards, because the slots below hold references to its
    // elements.
    std::vector<Cat> cats(processes);
    for (int p = 0; p < processes; ++p) {
        Cat &cat = cats[p];
        cat.proc = std::make_unique<VoPtyProcess>();
        VoPtyDevice *pty = cat.proc->pty();
        // With echo on, each line would come back twice and the count of echoed lines would run
        // ahead.
        QVERIFY(pty->setEcho(false));
        cat.proc->setPtyChannels(VoPtyProcess::StdinChannel | VoPtyProcess::StdoutChannel);
        cat.proc->setProgram(QStringLiteral("cat"), {});
        connect(pty, &VoPtyDevice::readEof, this, [&cat] { ++cat.eofs; });
        connect(pty, &QIODevice::readyRead, this, [&cat, p, pty, lineFor] {
            // One signal may bring several lines or part of one; an unfinished line stays buffered
            // until its end arrives.
            while (pty->canReadLine()) {
                const QByteArray got = pty->readLine();
                if (got != lineFor(p, cat.echoed) + "\r\n")
                    cat.wrong << got;
                ++cat.echoed;
                // Keeps one line under way per cat. After the 200th echo sent is 200 too, so ^D
                // goes out instead, at the start of a line, where cat takes it as the end of its
                // input.
                if (cat.sent < lines)
                    pty->write(lineFor(p, cat.sent++) + '\n');
                else if (cat.echoed == lines)
                    pty->write("\x04");
            }
        });
        cat.proc->start();
    }
    for (Cat &cat : cats) {
        QVERIFY2(cat.proc->waitForStarted(30000), qPrintable(cat.proc->errorString()));
        cat.proc->pty()->closeSlave();
    }

    QElapsedTimer clock;
    clock.start();
    for (int p = 0; p < processes; ++p)
        cats[p].proc->pty()->write(lineFor(p, cats[p].sent++) + '\n');

    // The fewest lines any cat had back at the first check that found one ended; -1 if none did. A
    // low figure points to unequal turns. It is only printed, not tested.
    int leastWhenFirstDone = -1;
    const bool finished = PtyTest::spinUntil([&] {
        int least = lines;
        int ended = 0;
        for (const Cat &cat : cats) {
            least = std::min(least, cat.echoed);
            if (cat.eofs > 0 && cat.proc->state() == QProcess::NotRunning)
                ++ended;
        }
        if (leastWhenFirstDone < 0 && ended > 0)
            leastWhenFirstDone = least;
        return ended == processes;
    }, 240000);
    const qint64 elapsed = clock.elapsed();

    int complete = 0;
    int wrong = 0;
    for (const Cat &cat : cats) {
        if (cat.echoed == lines && cat.eofs == 1 && cat.wrong.isEmpty())
            ++complete;
        wrong += cat.wrong.size();
    }
    qInfo("%d processes x %d lines in %lld ms: %d complete, %d wrong lines; "
          "when the first ended the slowest had %d lines back",
          processes, lines, elapsed, complete, wrong, leastWhenFirstDone);
    // Checked after the figures are out, so that a run that timed out still shows how far it got.
    QVERIFY(finished);
    QCOMPARE(wrong, 0);
    QCOMPARE(complete, processes);
    for (const Cat &cat : cats)
        QCOMPARE(cat.proc->exitCode(), 0);

    // The terminals have to go before the comparison, as their open masters would show up in it.
    cats.clear();
    QCOMPARE(PtyTest::openDescriptors(), fdsBefore);
    QCOMPARE(PtyTest::childProcessCount(), childrenBefore);
}

QTEST_GUILESS_MAIN(TestStress)

#include "tst_stress.moc"
