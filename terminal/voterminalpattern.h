// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALPATTERN_H
#define VOTERMINALPATTERN_H

#include "voterminal_export.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

// Describes what an expectation waits for and how it came out. The public constructors set the
// kind and fill the bytes or the expression in shared data; endOfInput() and timeout() set a kind
// alone. Construction reports no error, so isValid() has to be asked. VoTerminalMatch carries the
// outcome.
class VoTerminalPatternData;

class VOTERMINAL_EXPORT VoTerminalPattern
{
public:
    enum Kind { Bytes, Text, RegularExpression, EndOfInput, Timeout };

    // Implicit, so a string literal can stand in a pattern list; a null pointer gives an empty
    // pattern, which isValid() rejects.
    VoTerminalPattern(const char *bytes);
    VoTerminalPattern(const QByteArray &bytes);
    VoTerminalPattern(const QString &text);
    VoTerminalPattern(const QRegularExpression &expression);
    // Copying and destruction are defined in the source file because QSharedDataPointer needs the
    // complete VoTerminalPatternData there.
    VoTerminalPattern(const VoTerminalPattern &other);
    VoTerminalPattern &operator=(const VoTerminalPattern &other);
    ~VoTerminalPattern();

    static VoTerminalPattern endOfInput();
    static VoTerminalPattern timeout();

    Kind kind() const;
    QByteArray bytes() const;
    QRegularExpression regularExpression() const;
    bool isValid(QString *errorString = nullptr) const;

private:
    explicit VoTerminalPattern(Kind kind);
    QSharedDataPointer<VoTerminalPatternData> d;
};

typedef QList<VoTerminalPattern> VoTerminalPatternList;

struct VoTerminalMatch
{
    int index = -1;
    QByteArray before;
    QByteArray match;
    QList<QByteArray> captures;
    qint64 droppedBefore = 0;
    qint64 offset = -1;

    QString beforeText() const { return QString::fromUtf8(before); }
    QString matchText() const { return QString::fromUtf8(match); }
    QString captured(int n) const { return n >= 0 && n < captures.size() ? QString::fromUtf8(captures.at(n)) : QString(); }
};

#endif // VOTERMINALPATTERN_H
