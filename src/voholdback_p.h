// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOHOLDBACK_P_H
#define VOHOLDBACK_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvopty API. It exists for voptyprocess.cpp
// and the autotests, and may change without notice.
//

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QVector>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
QT_END_NAMESPACE

// Runs QProcess's own work (the handlers behind its notifiers, and waits)
// with the process's signals held back, and emits afterwards what that work
// did, in the order the running Qt emits it, each value read before the
// first emission and nothing touched once a slot has deleted the process.
//
// QProcess goes on using its object after it emits stateChanged(),
// errorOccurred(), readyRead() and the others; a slot that deletes the
// object there would leave it writing freed memory. Only QProcess's own
// notifiers are held back: the caller's objects, children of the process
// or not, are never filtered, and what their slots emit on the process
// comes at once.
//
// Knows QProcess's public (and protected) API only: QProcess's notifiers are
// recognised by what QProcess's start does with them, see classifyAtStart().
class VoHoldBack : public QObject
{
public:
    // setProcessState() is protected: the subclass that owns the process
    // hands its own call in.
    using SetState = void (*)(QProcess *process, QProcess::ProcessState state);
    VoHoldBack(QProcess *process, SetState setState);
    ~VoHoldBack() override;

    // What one held-back run of QProcess's work did, for the waits.
    struct Outcome
    {
        bool gone = false;         // a slot deleted the process
        bool started = false;      // Starting -> Running
        bool readCurrent = false;  // bytes on the current read channel
        bool wrote = false;        // bytes went to the child's stdin
        bool ended = false;        // the run ended (finished or failed to start)
        bool failedToStart = false;
    };

    // The destructor of the process has begun: nothing is held back any
    // more. The state a replay shows stays until this object is deleted.
    void detach();
    bool isDetached() const { return detached; }

    // Called on stateChanged(Starting), first in line: QProcess has just
    // made its notifiers for the run.
    void starting();

    // True while a replay shows the caller the state QProcess had at that
    // point of its own emissions (Running, while the run already ended).
    bool isPresenting() const { return presenting; }

    // QProcess's own notifiers that are enabled now, for a wait's poll.
    QVector<QSocketNotifier *> activeNotifiers();
    // Runs one notifier's work as the event loop would, held back.
    Outcome runNotifier(QSocketNotifier *notifier);
    // Runs QProcess code that may emit (its own waits), held back.
    template <typename Work>
    Outcome run(Work work, bool *result);

    // For the autotests.
    bool isOwnNotifier(QObject *object) const { return own.contains(object); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Snapshot
    {
        QProcess::ProcessState state;
        QProcess::ProcessError error;
        qint64 stdoutBytes;
        qint64 stderrBytes;
        qint64 toWrite;
        int exitCode;
        QProcess::ExitStatus exitStatus;
        QProcess::ProcessChannel readChannel;
    };
    Snapshot snapshot() const;
    bool begin();
    Outcome replay(const Snapshot &before, const Snapshot &after);
    void showState(QProcess::ProcessState state);
    void classifyDeathWatch();

    QProcess *process;
    // Children added while no run was starting: QProcess's next notifiers,
    // or the caller's objects. Sorted out at starting().
    QVector<QPointer<QObject>> candidates;
    // Qt 5's notifier on the child's end, made in start() after the fork;
    // known for a notifier at its first event.
    QPointer<QObject> deathWatch;
    // Set until starting() has sorted out a run's notifiers: a start that
    // the hold-back never heard of (its host blocked the object's signals)
    // has none of its notifiers held back, its death watch included, and
    // the waits take QProcess's own path for it.
    bool deathWatchSeen = true;
    QVector<QObject *> own;
    SetState setState;
    int depth = 0;
    int emitting = 0;
    bool presenting = false;
    bool detached = false;
};

template <typename Work>
VoHoldBack::Outcome VoHoldBack::run(Work work, bool *result)
{
    if (!begin()) {
        *result = work();
        return Outcome();
    }
    const Snapshot before = snapshot();
    ++depth;
    const bool wasBlocked = process->blockSignals(true);
    *result = work();
    process->blockSignals(wasBlocked);
    --depth;
    return replay(before, snapshot());
}

#endif // VOHOLDBACK_P_H
