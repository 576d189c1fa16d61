// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voterminalpattern.h"

#include <QtCore/QCoreApplication>

class VoTerminalPatternData : public QSharedData
{
public:
    VoTerminalPattern::Kind kind = VoTerminalPattern::Bytes;
    QByteArray bytes;
    QRegularExpression expression;
};

/*!
    \class VoTerminalPattern
    One pattern of an expectation: literal bytes, literal text (matched as
    its UTF-8), a regular expression (matched against the stream decoded as
    UTF-8), the end of input or the time-out.
    \ingroup voterminal
*/

/*!
    \enum VoTerminalPattern::Kind
    What a pattern matches.

    \var VoTerminalPattern::Bytes
    Literal bytes, wherever they fall in the reads.
    \var VoTerminalPattern::Text
    Literal text, matched as its UTF-8 bytes.
    \var VoTerminalPattern::RegularExpression
    A QRegularExpression, tried on the stream decoded as UTF-8; a
    character split across reads is tried once its last byte has come.
    \var VoTerminalPattern::EndOfInput
    The end of the program's output (endOfInput()).
    \var VoTerminalPattern::Timeout
    The end of the expectation's time (timeout()).
*/

/*!
    A pattern of the literal bytes \a bytes, up to their terminating zero.
*/
VoTerminalPattern::VoTerminalPattern(const char *bytes)
    : VoTerminalPattern(QByteArray(bytes))
{
}

/*!
    A pattern of the literal bytes \a bytes.
*/
VoTerminalPattern::VoTerminalPattern(const QByteArray &bytes)
    : d(new VoTerminalPatternData)
{
    d->kind = Bytes;
    d->bytes = bytes;
}

/*!
    A pattern of the literal text \a text, matched as its UTF-8 bytes.
*/
VoTerminalPattern::VoTerminalPattern(const QString &text)
    : d(new VoTerminalPatternData)
{
    d->kind = Text;
    d->bytes = text.toUtf8();
}

/*!
    A pattern matching \a expression against the stream as UTF-8 text.
*/
VoTerminalPattern::VoTerminalPattern(const QRegularExpression &expression)
    : d(new VoTerminalPatternData)
{
    d->kind = RegularExpression;
    d->expression = expression;
}

VoTerminalPattern::VoTerminalPattern(Kind kind)
    : d(new VoTerminalPatternData)
{
    d->kind = kind;
}

/*!
    Copies \a other; patterns share their data until one changes.
*/
VoTerminalPattern::VoTerminalPattern(const VoTerminalPattern &other) = default;

/*!
    Makes this pattern a copy of \a other.
*/
VoTerminalPattern &VoTerminalPattern::operator=(const VoTerminalPattern &other) = default;

VoTerminalPattern::~VoTerminalPattern() = default;

/*!
    The pattern that matches when the input has ended and nothing else
    matched.
*/
VoTerminalPattern VoTerminalPattern::endOfInput()
{
    return VoTerminalPattern(EndOfInput);
}

/*!
    The pattern that matches when the expectation's time is up.
*/
VoTerminalPattern VoTerminalPattern::timeout()
{
    return VoTerminalPattern(Timeout);
}

/*!
    Returns what the pattern matches.
*/
VoTerminalPattern::Kind VoTerminalPattern::kind() const
{
    return d->kind;
}

/*!
    Returns the literal bytes of a Bytes or Text pattern (a Text pattern's
    as UTF-8); empty for the other kinds.
*/
QByteArray VoTerminalPattern::bytes() const
{
    return d->bytes;
}

/*!
    Returns the expression of a RegularExpression pattern; an empty one for
    the other kinds.
*/
QRegularExpression VoTerminalPattern::regularExpression() const
{
    return d->expression;
}

/*!
    Returns false for an invalid regular expression or empty literal, with
    the reason in \a errorString.
*/
bool VoTerminalPattern::isValid(QString *errorString) const
{
    if (d->kind == RegularExpression && !d->expression.isValid()) {
        if (errorString)
            *errorString = QCoreApplication::translate("VoTerminal", "Invalid regular expression \"%1\": %2 at offset %3")
                               .arg(d->expression.pattern(), d->expression.errorString())
                               .arg(d->expression.patternErrorOffset());
        return false;
    }
    if ((d->kind == Bytes || d->kind == Text) && d->bytes.isEmpty()) {
        if (errorString)
            *errorString = QCoreApplication::translate("VoTerminal", "Empty pattern");
        return false;
    }
    return true;
}

/*!
    \struct VoTerminalMatch
    The outcome of an expectation. \c index is the pattern's (-1 when none
    matched); \c before holds the bytes from the end of the previous match
    (or of what was dropped) to this one, \c match the matched bytes and
    \c captures the capturing groups of a regular expression (group 0 is
    the whole match; a literal has only that one). \c droppedBefore counts
    the bytes before \c before that the buffer limit dropped, and \c offset
    is the match's place in the stream, counted from the first byte read.
    For the end of input and a time-out, \c before holds what was kept and
    \c match is empty.
    \ingroup voterminal
*/

/*!
    \var VoTerminalMatch::index
    The index of the pattern in the list that matched, -1 when none did.
*/

/*!
    \var VoTerminalMatch::before
    The bytes between the previous match (or the bytes dropped) and this
    one.
*/

/*!
    \var VoTerminalMatch::match
    The matched bytes; empty for the end of input and a time-out.
*/

/*!
    \var VoTerminalMatch::captures
    The capturing groups of a regular expression as bytes, group 0 first;
    a literal has only group 0; empty for the end of input and a time-out.
*/

/*!
    \var VoTerminalMatch::droppedBefore
    How many bytes before \c before the buffer limit
    (VoTerminal::setBufferLimit()) dropped: nonzero means \c before does
    not reach back to the previous match.
*/

/*!
    \var VoTerminalMatch::offset
    Where the match starts in the stream, counted from the first byte read;
    -1 before any expectation. For the end of input and a time-out it names
    no match: use \c before and \c droppedBefore then.
*/

/*!
    \fn QString VoTerminalMatch::beforeText() const
    Returns \c before decoded as UTF-8.
*/

/*!
    \fn QString VoTerminalMatch::matchText() const
    Returns \c match decoded as UTF-8.
*/

/*!
    \fn QString VoTerminalMatch::captured(int n) const
    Returns capturing group \a n decoded as UTF-8, or an empty string for
    a group the match does not have.
*/
