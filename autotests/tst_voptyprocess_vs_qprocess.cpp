// SPDX-License-Identifier: LGPL-2.1-or-later

// The same child under a plain QProcess and under a VoPtyProcess (on
// QProcess's pipes, so that both see the same bytes): every signal of the
// process with its arguments and what a slot reads there must be the same,
// in the running Qt's own order. Nothing here names Qt's order: a Qt
// release that changes it changes both sides.

#include "voptyprocess.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtTest/QTest>

#include <functional>

#include <fcntl.h>
#include <unistd.h>

// Runs one scenario at a time through run(), first on a plain QProcess and then on a VoPtyProcess,
// and compares the two lists of text lines that come back. A Recorder turns each signal it hears
// into a line and then calls run()'s lambda, which may restart the process, nest an event loop or
// delete the process from inside the slot. The plain record passes through withKnownDifferences()
// before the comparison. In the deletion tests it is also cut after the line of the deleting
// signal. Since the process may vanish in any slot, run() checks a QPointer before it touches the
// raw pointer again.
Q_DECLARE_METATYPE(QProcess::ProcessState)

namespace {

// Hears every signal QProcess declares (and QObject's objectNameChanged),
// through one dynamic slot per signal, as QSignalSpy does; records each
// with its arguments and what state() and error() read in the slot, then
// hands it to the scenario.
class Recorder : public QObject
{
public:
    explicit Recorder(QProcess *process)
        : process(process)
    {
        // methodCount() includes the inherited methods, so QIODevice's signals such as readyRead()
        // are heard too. Cloned entries are the short forms that default arguments create and
        // would repeat a signal. destroyed() is left out because it is emitted from QObject's
        // destructor, when state() and error() can no longer be read.
        const QMetaObject &meta = QProcess::staticMetaObject;
        for (int i = 0; i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            if (method.methodType() != QMetaMethod::Signal || (method.attributes() & QMetaMethod::Cloned)
                || method.methodSignature() == "destroyed(QObject*)") {
                continue;
            }
            signalsHeard.append(method);
            // Recorder has no Q_OBJECT, so its own method numbers begin right after QObject's. The
            // signal just appended at index n gets slot number QObject's count + n, which
            // qt_metacall() turns back into n. The direct connection runs the slot inside the
            // emission, so state() and error() are read at that very moment.
            QMetaObject::connect(process, i, this, QObject::staticMetaObject.methodCount() + signalsHeard.size() - 1,
                                 Qt::DirectConnection);
        }
    }

    int qt_metacall(QMetaObject::Call call, int id, void **args) override
    {
        // QObject takes the numbers of its own methods and returns the rest reduced by their
        // count, which leaves an index into signalsHeard. A negative result means the call has
        // already been handled.
        id = QObject::qt_metacall(call, id, args);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod)
            return id;
        const QMetaMethod method = signalsHeard.at(id);
        QStringList values;
        for (int i = 0; i < method.parameterCount(); ++i) {
            const int type = method.parameterType(i);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
            const bool isEnum = QMetaType(type).flags() & QMetaType::IsEnumeration;
#else
            const bool isEnum = QMetaType::typeFlags(type) & QMetaType::IsEnumeration;
#endif
            // args[0] is the place for a return value, so parameter i is at args[i + 1]. Enums are
            // read as int, which fits only enums of that size, as QProcess's are.
            if (isEnum || type == QMetaType::Int)
                values << QString::number(*static_cast<const int *>(args[i + 1]));
            else if (type == QMetaType::LongLong)
                values << QString::number(*static_cast<const qint64 *>(args[i + 1]));
            else if (type == QMetaType::QString)
                values << *static_cast<const QString *>(args[i + 1]);
            else
                values << QStringLiteral("?");
        }
        const QByteArray name = method.name();
        // A child that leaves with code 3 gives, for example, "finished(3,0) state=0 error=5",
        // with enums as their numbers. withKnownDifferences() and the cut in the deletion test
        // match on this text, so a change of format must be made there as well.
        log << QStringLiteral("%1(%2) state=%3 error=%4")
                   .arg(QString::fromLatin1(name), values.join(QLatin1Char(',')))
                   .arg(int(process->state()))
                   .arg(int(process->error()));
        // Called after the line is logged, so signals that the scenario provokes in here come
        // after their cause in the record. The callback may delete the process, so nothing below
        // may use it.
        if (onSignal)
            onSignal(name, values);
        return -1;
    }

    QPointer<QProcess> process;
    // The index of an entry is also its dynamic slot number, so entries may only be appended.
    QVector<QMetaMethod> signalsHeard;
    QStringList log;
    std::function<void(const QByteArray &, const QStringList &)> onSignal;
};

// Waits through the type the caller holds: VoPtyProcess's hide QProcess's.
bool waitStarted(QProcess *process, int msecs = 10000)
{
    if (auto *pty = qobject_cast<VoPtyProcess *>(process))
        return pty->waitForStarted(msecs);
    return process->waitForStarted(msecs);
}

// Only these two waits need a helper: waitForBytesWritten() and waitForReadyRead() are virtual in
// QIODevice, so run() calls them straight through the base pointer.
bool waitFinished(QProcess *process, int msecs = 10000)
{
    if (auto *pty = qobject_cast<VoPtyProcess *>(process))
        return pty->waitForFinished(msecs);
    return process->waitForFinished(msecs);
}

// Spins the event loop until `done` or 10 s.
bool spin(const std::function<bool()> &done, int msecs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < msecs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    // Asks again rather than looking at the clock, so a condition met in the last round still
    // counts. run() ignores the result: after a timeout it goes on with whatever has been
    // recorded.
    return done();
}

void setCommand(QProcess *process, const QString &command)
{
    // An absolute path is run directly, since only then can the start itself fail. Through the
    // shell, a missing program would be a successful start followed by an exit code.
    if (command.startsWith(QLatin1Char('/'))) {
        process->setProgram(command);
        // Clears the "-c" and command text that an earlier run of the same object may have left.
        process->setArguments({});
    } else {
        process->setProgram(QStringLiteral("/bin/sh"));
        process->setArguments({QStringLiteral("-c"), command});
    }
}

// A caller's notifier, parented to the process, on a pipe of the caller's
// that is made readable to run `action` from its slot once.
struct CallerNotifier
{
    int fds[2] = {-1, -1};
    QPointer<QSocketNotifier> notifier;

    CallerNotifier(QProcess *process, const std::function<void(QSocketNotifier *)> &action)
    {
        // O_CLOEXEC keeps the pipe out of the child. O_NONBLOCK lets the draining loop in the slot
        // end once the pipe is empty instead of blocking.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, process);
        QSocketNotifier *self = notifier;
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, self, action] {
            char byte;
            while (::read(fds[0], &byte, 1) > 0) {
            }
            // Switched off before the action, because the action may run a nested event loop or
            // delete the notifier. Nothing may touch `self` after it.
            self->setEnabled(false);
            action(self);
        });
    }
    // Closes only the pipe. The notifier belongs to the process and may outlive this object, by
    // then disabled by its own slot.
    ~CallerNotifier()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void fire() { (void)::write(fds[1], "x", 1); }
};

// What a VoPtyProcess shows differently, as its class documentation says.
// error() is QProcess's own, and after held-back work it already reads the
// error of that work, also in a slot QProcess runs before it sets it
// (stateChanged(NotRunning) before errorOccurred(), Qt 6's order for a
// crash and both Qts' for a failed start). And each value is read before
// the first emission: a finished() that QProcess emits after a slot has
// restarted the object carries the ended run's exit code and status, where
// QProcess's own are already the new run's (0, NormalExit).
QStringList withKnownDifferences(QStringList plain)
{
    for (int i = 0; i + 1 < plain.size(); ++i) {
        const QString &next = plain.at(i + 1);
        // Only a directly following errorOccurred() counts. With "stateChanged(0) state=0 error=5"
        // before "errorOccurred(1) ...", the first line becomes "stateChanged(0) state=0 error=1".
        // If errorOccurred() came earlier, the line stays as it is.
        if (plain.at(i).startsWith(QLatin1String("stateChanged(0) state=0")) && next.startsWith(QLatin1String("errorOccurred("))) {
            // 14 is the length of "errorOccurred(", so this takes what stands between the
            // parentheses.
            const QString error = next.mid(14, next.indexOf(QLatin1Char(')')) - 14);
            plain[i] = QStringLiteral("stateChanged(0) state=0 error=") + error;
        }
    }
    // Looks for the note that run() writes after its start() in the errorOccurred() slot. State 1
    // is Starting, so this matches only if the restart was accepted; otherwise nothing is
    // rewritten.
    const int restarted = plain.indexOf(QRegularExpression(QStringLiteral("^start from the slot: state=1")));
    if (restarted >= 0) {
        for (int i = restarted + 1; i < plain.size(); ++i) {
            // The first 13 characters are "finished(0,0)". They become signal number 11 and
            // CrashExit (1), and the state and error behind them stay. Only the first such line is
            // changed, since later ones belong to the new run.
            if (plain.at(i).startsWith(QLatin1String("finished(0,0) state=1"))) {
                // The ended run died of SIGSEGV.
                plain[i].replace(0, 13, QStringLiteral("finished(11,1)"));
                break;
            }
        }
    }
    return plain;
}

} // namespace

class tst_VoPtyProcessVsQProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sameSignalsAsQProcess_data();
    void sameSignalsAsQProcess();
    void deletedFromASlotSeesQProcessUpToThere_data();
    void deletedFromASlotSeesQProcessUpToThere();

private:
    // Runs a scenario on `process`, which it may delete; returns the record.
    QStringList run(QProcess *process, const QString &scenario, const QByteArray &deleteOn = QByteArray(),
                    const QString &deleteWhere = QString());
};

void tst_VoPtyProcessVsQProcess::initTestCase()
{
    // Recorder recognises an enum argument by its metatype. An enum unknown to the type system
    // would be logged as "?" instead of its number, and two different values would then look
    // equal.
    qRegisterMetaType<QProcess::ProcessState>();
    qRegisterMetaType<QProcess::ProcessError>();
    qRegisterMetaType<QProcess::ExitStatus>();
}

// The caller owns the process and must hold it in a QPointer, since a scenario may delete it. The
// lambdas below capture locals by reference, so the recorder that holds one of them has to go
// before this returns.
QStringList tst_VoPtyProcessVsQProcess::run(QProcess *process, const QString &scenario, const QByteArray &deleteOn,
                                            const QString &deleteWhere)
{
    auto *recorder = new Recorder(process);
    QPointer<QProcess> alive(process);
    int finishedCount = 0;
    int errorCount = 0;
    bool deleted = false;
    auto note = [&](const QString &what) { recorder->log << what; };

    recorder->onSignal = [&](const QByteArray &name, const QStringList &args) {
        // Qt 5's finished(int) comes first; the restarts wait for the newer one.
        const bool finishedSignal = name == "finished" && args.size() == 2;
        if (finishedSignal)
            ++finishedCount;
        if (name == "errorOccurred")
            ++errorCount;
        if (!deleteOn.isEmpty() && !deleted) {
            // A bare name matches the signal's first emission whatever its arguments; for
            // "finished" under Qt 5 that is finished(int). stateChanged() is told apart by its
            // argument, 0 for NotRunning and 2 for Running.
            const bool match = deleteOn == name
                || (deleteOn == "stateChanged(0)" && name == "stateChanged" && args.value(0) == QLatin1String("0"))
                || (deleteOn == "stateChanged(2)" && name == "stateChanged" && args.value(0) == QLatin1String("2"));
            if (match) {
                // Set before the delete, so that a signal emitted during the destruction cannot
                // delete a second time. The return keeps the scenario branches below away from the
                // dead pointer.
                deleted = true;
                delete process;
                return;
            }
        }
        // The count limits this to one restart; without it the run with "exit 2" would restart
        // itself for ever.
        if (scenario == QLatin1String("restart from finished") && finishedSignal && finishedCount == 1) {
            setCommand(process, QStringLiteral("exit 2"));
            process->start();
        } else if (scenario == QLatin1String("restart from errorOccurred") && name == "errorOccurred"
                   && errorCount == 1) {
            setCommand(process, QStringLiteral("exit 2"));
            process->start();
            note(QStringLiteral("start from the slot: state=%1").arg(int(process->state())));
        } else if (scenario == QLatin1String("nested loop in readyRead") && name == "readyRead") {
            // The child still sleeps for 0.2 s after its output, so its end falls inside this loop
            // and the remaining signals arrive while the readyRead() slot has not yet returned.
            // The timer bounds the wait if no stateChanged(NotRunning) comes.
            QEventLoop loop;
            QObject::connect(process, &QProcess::stateChanged, &loop, [&loop](QProcess::ProcessState state) {
                if (state == QProcess::NotRunning)
                    loop.quit();
            });
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
        }
    };

    // `alive` comes first because `process` dangles after a deletion. The counts are needed
    // because NotRunning is also the state before any start.
    auto ended = [&] { return !alive || (process->state() == QProcess::NotRunning && finishedCount + errorCount > 0); };

    if (scenario == QLatin1String("normal exit")) {
        // The pauses keep start, output and exit apart, so that both sides see them as separate
        // events rather than grouped by chance.
        setCommand(process, QStringLiteral("sleep 0.1; printf out; printf err >&2; sleep 0.2; exit 3"));
        process->start();
        spin(ended);
    } else if (scenario == QLatin1String("crash")) {
        // $$ is the shell's own pid, so the direct child dies of the signal. If a grandchild died
        // instead, the shell would report it as an ordinary exit code.
        setCommand(process, QStringLiteral("sleep 0.1; kill -SEGV $$"));
        process->start();
        spin(ended);
    } else if (scenario == QLatin1String("failed start twice")) {
        for (int i = 0; i < 2; ++i) {
            setCommand(process, QStringLiteral("/nonexistent/vopty-no-such-program"));
            process->start();
            // Waits for one error per round: more than 0 in the first, more than 1 in the second.
            // An error already emitted inside start() ends the wait at once.
            spin([&] { return !alive || errorCount > i; });
        }
    } else if (scenario == QLatin1String("kill")) {
        setCommand(process, QStringLiteral("sleep 30"));
        process->start();
        spin([&] { return !alive || process->state() == QProcess::Running; });
        process->kill();
        spin(ended);
    } else if (scenario == QLatin1String("close")) {
        setCommand(process, QStringLiteral("sleep 30"));
        process->start();
        spin([&] { return !alive || process->state() == QProcess::Running; });
        // close() kills the child and waits for its end, so no spin is needed before the note.
        process->close();
        note(QStringLiteral("closed: open=%1").arg(alive && process->isOpen()));
    } else if (scenario == QLatin1String("waitForFinished, exit") || scenario == QLatin1String("waitForFinished, crash")) {
        setCommand(process, scenario.endsWith(QLatin1String("exit")) ? QStringLiteral("sleep 0.1; printf out; exit 4")
                                                                     : QStringLiteral("kill -SEGV $$"));
        process->start();
        // No event loop has run since start(), so signals that arrive from here on are emitted
        // from inside the wait, and the note comes after them.
        const bool result = waitFinished(process);
        note(QStringLiteral("waitForFinished: %1").arg(result));
    } else if (scenario == QLatin1String("write and waitForBytesWritten")) {
        // The child blocks until it gets the line, and its pause separates the write from the
        // reply. Writing "abc" gives the note "read: got abc" with the newline kept.
        setCommand(process, QStringLiteral("read line; sleep 0.2; echo \"got $line\""));
        process->start();
        note(QStringLiteral("waitForStarted: %1").arg(waitStarted(process)));
        process->write("abc\n");
        note(QStringLiteral("waitForBytesWritten: %1").arg(process->waitForBytesWritten(10000)));
        note(QStringLiteral("waitForReadyRead: %1").arg(process->waitForReadyRead(10000)));
        note(QStringLiteral("read: %1").arg(QString::fromLatin1(process->readAll())));
        note(QStringLiteral("waitForFinished: %1").arg(waitFinished(process)));
    } else if (scenario == QLatin1String("restart from finished")) {
        setCommand(process, QStringLiteral("exit 1"));
        process->start();
        spin([&] { return !alive || finishedCount >= 2; });
    } else if (scenario == QLatin1String("restart from errorOccurred")) {
        setCommand(process, QStringLiteral("kill -SEGV $$"));
        process->start();
        spin([&] { return !alive || (finishedCount >= 1 && process->state() == QProcess::NotRunning); });
        // If errorOccurred() comes while the old run still counts as running, start() is refused
        // and no second finished() follows. This wait is therefore capped at 1 s and its timeout
        // is no failure.
        spin([&] { return !alive || finishedCount >= 2; }, 1000);
    } else if (scenario == QLatin1String("nested loop in readyRead")) {
        setCommand(process, QStringLiteral("sleep 0.1; printf out; sleep 0.2; exit 5"));
        process->start();
        spin(ended);
    } else if (scenario.startsWith(QLatin1String("caller's notifier: "))) {
        // 19 is the length of "caller's notifier: ".
        const QString action = scenario.mid(19);
        // The kill needs a child that is already running when the slot fires; the other actions
        // start their own or need none.
        if (action == QLatin1String("kill and wait")) {
            setCommand(process, QStringLiteral("sleep 30"));
            process->start();
            spin([&] { return process->state() == QProcess::Running; });
        }
        CallerNotifier caller(process, [&](QSocketNotifier *self) {
            if (action == QLatin1String("rename")) {
                process->setObjectName(QStringLiteral("renamed"));
            } else if (action == QLatin1String("start")) {
                setCommand(process, QStringLiteral("sleep 0.1; printf out; sleep 0.1; exit 6"));
                process->start();
            } else if (action == QLatin1String("modal wait")) {
                setCommand(process, QStringLiteral("sleep 0.1; printf out; sleep 0.1; exit 7"));
                process->start();
                QEventLoop loop;
                QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                                 &QEventLoop::quit);
                QTimer::singleShot(10000, &loop, &QEventLoop::quit);
                // Holds the caller's slot open until finished(), so the whole run is heard while
                // the notifier's activation is still on the stack.
                loop.exec();
                note(QStringLiteral("modal loop done: state=%1").arg(int(process->state())));
            } else if (action == QLatin1String("delete itself")) {
                delete self;
                setCommand(process, QStringLiteral("exit 8"));
                process->start();
            } else if (action == QLatin1String("delete the process")) {
                // Takes the notifier along as its child. `deleted` stays false here, so the record
                // gets no "deleted" line, only the slot's closing note, which uses the recorder
                // and not the process.
                delete process;
            } else if (action == QLatin1String("kill and wait")) {
                process->kill();
                note(QStringLiteral("waitForFinished: %1").arg(waitFinished(process)));
            }
            note(QStringLiteral("caller's slot done"));
        });
        caller.fire();
        spin([&] { return !alive || recorder->log.contains(QStringLiteral("caller's slot done")); });
        // "rename" starts no child, so `ended` would never become true and the spin would use up
        // its full 10 s.
        if (alive && process->state() != QProcess::NotRunning)
            spin(ended);
        if (alive && action == QLatin1String("rename"))
            note(QStringLiteral("name: %1").arg(process->objectName()));
    } else if (scenario == QLatin1String("delete, event loop")) {
        // In the two deletion scenarios `deleteWhere` carries the command to run; the place of the
        // deletion is in the scenario's name.
        setCommand(process, deleteWhere);
        process->start();
        spin([&] { return !alive || (process->state() == QProcess::NotRunning && finishedCount + errorCount > 0); });
    } else if (scenario == QLatin1String("delete, waitForFinished")) {
        setCommand(process, deleteWhere);
        process->start();
        waitFinished(process);
        // Lets the loop deliver the end if the wait returned before it. If a slot deleted the
        // process during the wait, `alive` is null and this returns at once.
        spin([&] { return !alive || (process->state() == QProcess::NotRunning && finishedCount + errorCount > 0); });
    }

    // Reached with a live child if a spin timed out. It is ended here, while the recorder still
    // listens.
    if (alive && process->state() != QProcess::NotRunning) {
        process->kill();
        waitFinished(process);
    }
    // Whatever was pending for the object is gone with it.
    QTest::qWait(20);
    // Copied after the wait, so a late signal is still in the record. "deleted" is added last and
    // says that a slot deleted the process, not when.
    QStringList log = recorder->log;
    if (deleted)
        log << QStringLiteral("deleted");
    // Also cuts the connections, so a process that is still alive cannot call the lambda once its
    // captured locals are gone.
    delete recorder;
    return log;
}

void tst_VoPtyProcessVsQProcess::sameSignalsAsQProcess_data()
{
    QTest::addColumn<QString>("scenario");
    // Each name must match a branch of run() exactly. An unknown one would start nothing on either
    // side, and two empty records compare equal.
    for (const char *scenario :
         {"normal exit", "crash", "failed start twice", "kill", "close", "waitForFinished, exit",
          "waitForFinished, crash", "write and waitForBytesWritten", "restart from finished",
          "restart from errorOccurred", "nested loop in readyRead", "caller's notifier: rename",
          "caller's notifier: start", "caller's notifier: modal wait", "caller's notifier: delete itself",
          "caller's notifier: delete the process", "caller's notifier: kill and wait"}) {
        QTest::newRow(scenario) << QString::fromLatin1(scenario);
    }
}

void tst_VoPtyProcessVsQProcess::sameSignalsAsQProcess()
{
    QFETCH(QString, scenario);

    // The pointer clears itself if the scenario deletes the process, and the delete below then
    // does nothing.
    QPointer<QProcess> qprocess = new QProcess;
    const QStringList plain = withKnownDifferences(run(qprocess, scenario));
    delete qprocess.data();
    QPointer<QProcess> pty = new VoPtyProcess;
    const QStringList mine = run(pty, scenario);
    delete pty.data();
    if (QTest::currentTestFailed())
        return;

    if (plain != mine) {
        // QCOMPARE names only the first differing entry, so both whole records are printed to show
        // the order around it.
        qWarning("QProcess:     %s", qPrintable(plain.join(QLatin1String(" | "))));
        qWarning("VoPtyProcess: %s", qPrintable(mine.join(QLatin1String(" | "))));
    }
    QCOMPARE(mine, plain);
}

void tst_VoPtyProcessVsQProcess::deletedFromASlotSeesQProcessUpToThere_data()
{
    QTest::addColumn<QString>("where");     // "event loop" or "waitForFinished"
    QTest::addColumn<QByteArray>("signal"); // the signal whose slot deletes the process
    QTest::addColumn<QString>("command");

    const QString ends = QStringLiteral("sleep 0.1; printf out; sleep 0.1; exit 3");
    const QString crashes = QStringLiteral("sleep 0.1; printf out; sleep 0.1; kill -SEGV $$");
    const QString missing = QStringLiteral("/nonexistent/vopty-no-such-program");
    // The command of each row has to produce the row's signal: a crash for errorOccurred(Crashed),
    // a missing absolute path for FailedToStart. Otherwise the process is never deleted and the
    // test fails.
    for (const char *where : {"event loop", "waitForFinished"}) {
        const QString w = QString::fromLatin1(where);
        QTest::addRow("stateChanged(Running), %s", where) << w << QByteArray("stateChanged(2)") << ends;
        QTest::addRow("started, %s", where) << w << QByteArray("started") << ends;
        QTest::addRow("readyRead, %s", where) << w << QByteArray("readyRead") << ends;
        QTest::addRow("channelReadyRead, %s", where) << w << QByteArray("channelReadyRead") << ends;
        QTest::addRow("stateChanged(NotRunning), %s", where) << w << QByteArray("stateChanged(0)") << ends;
        QTest::addRow("readChannelFinished, %s", where) << w << QByteArray("readChannelFinished") << ends;
        QTest::addRow("finished, %s", where) << w << QByteArray("finished") << ends;
        QTest::addRow("errorOccurred(Crashed), %s", where) << w << QByteArray("errorOccurred") << crashes;
        QTest::addRow("stateChanged(NotRunning) after a crash, %s", where) << w << QByteArray("stateChanged(0)") << crashes;
        QTest::addRow("errorOccurred(FailedToStart), %s", where) << w << QByteArray("errorOccurred") << missing;
    }
}

// A slot may delete the process on any of its signals (closing a tab).
// Until then the caller hears what a plain QProcess says; after it, nothing.
// A plain QProcess itself crashes on most of these deletions: it is run
// without one, and its record cut where the deletion would be.
void tst_VoPtyProcessVsQProcess::deletedFromASlotSeesQProcessUpToThere()
{
    QFETCH(QString, where);
    QFETCH(QByteArray, signal);
    QFETCH(QString, command);

    const QString scenario = QLatin1String("delete, ") + where;
    QPointer<QProcess> qprocess = new QProcess;
    // The empty QByteArray means no deletion. The known differences are applied to the full
    // record, before the cut, because the error of a stateChanged(0) line is taken from the line
    // after it, which the cut may remove.
    QStringList plain = withKnownDifferences(run(qprocess, scenario, QByteArray(), command));
    delete qprocess.data();
    QPointer<QProcess> pty = new VoPtyProcess;
    const QStringList mine = run(pty, scenario, signal, command);
    QVERIFY(pty.isNull());
    QVERIFY(!mine.isEmpty());
    QCOMPARE(mine.constLast(), QStringLiteral("deleted"));

    // The plain record up to the deleting signal's first occurrence.
    const QString name = QString::fromLatin1(signal.left(signal.indexOf('(') < 0 ? signal.size() : signal.indexOf('(')));
    const QString argument = signal.contains('(') ? QString::fromLatin1(signal.mid(signal.indexOf('(') + 1, 1)) : QString();
    int cut = -1;
    for (int i = 0; i < plain.size() && cut < 0; ++i) {
        // The parenthesis belongs to the prefix, so that "readyRead" does not match
        // readyReadStandardOutput().
        if (plain.at(i).startsWith(name + QLatin1Char('(')) && (argument.isEmpty() || plain.at(i).startsWith(name + QLatin1Char('(') + argument)))
            cut = i;
    }
    QVERIFY2(cut >= 0, qPrintable(plain.join(QLatin1String(" | "))));
    // Keeps the line of the deleting signal itself, since Recorder logs a signal before the slot's
    // action deletes the process.
    plain = plain.mid(0, cut + 1);
    plain << QStringLiteral("deleted");
    if (plain != mine) {
        qWarning("QProcess:     %s", qPrintable(plain.join(QLatin1String(" | "))));
        qWarning("VoPtyProcess: %s", qPrintable(mine.join(QLatin1String(" | "))));
    }
    QCOMPARE(mine, plain);
}

QTEST_GUILESS_MAIN(tst_VoPtyProcessVsQProcess)
#include "tst_voptyprocess_vs_qprocess.moc"
