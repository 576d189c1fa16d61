// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALEXPECT_P_H
#define VOTERMINALEXPECT_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvoterminal API. It exists for
// voterminal.cpp and the autotests, and may change without notice.
//

#include "voterminalpattern.h"

#include <QtCore/QVector>

// The stream side of expectations: what has arrived since the last match,
// bounded, and the search of a pattern list in it, pexpect's way.
class VoTerminalExpect
{
public:
    void setPatterns(const VoTerminalPatternList &patterns);
    void append(const char *data, qint64 size);
    // The index of the pattern that matched (the earliest match, the first
    // pattern among those matching there), or -1; a match is consumed.
    int search(VoTerminalMatch *match);
    // Fills the match for the end of input or a time-out: before is all that
    // is kept, which the end of input also consumes.
    void takeRest(VoTerminalMatch *match, bool consume);
    int indexOf(VoTerminalPattern::Kind kind) const;

    qint64 searchWindow = 64 * 1024;
    qint64 bufferLimit = 1024 * 1024;
    QByteArray buffer;
    qint64 bufferStart = 0;     // the stream offset of buffer[0]
    qint64 dropped = 0;         // bytes dropped since the last match
    qint64 searchedEnd = 0;     // the stream offset up to which searches ran

private:
    struct Entry
    {
        VoTerminalPattern pattern;
        qint64 resume;   // no match of this pattern starts before it
    };
    bool searchOne(Entry &entry, qint64 *start, qint64 *end, QList<QByteArray> *captures);
    QVector<Entry> m_entries;
};

#endif // VOTERMINALEXPECT_P_H
