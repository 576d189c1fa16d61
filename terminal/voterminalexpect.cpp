// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voterminalexpect_p.h"

#include <algorithm>

// UTF-8 to UTF-16 with one U+FFFD per byte that is not part of a valid
// sequence, so that positions in the text map back to bytes exactly.
static int sequenceLength(const unsigned char *p, const unsigned char *end)
{
    const unsigned char c = p[0];
    int n;
    char32_t min;
    if (c < 0x80)
        return 1;
    if ((c & 0xe0) == 0xc0)
        n = 2, min = 0x80;
    else if ((c & 0xf0) == 0xe0)
        n = 3, min = 0x800;
    else if ((c & 0xf8) == 0xf0)
        n = 4, min = 0x10000;
    else
        return -1;
    if (end - p < n)
        return 0;   // incomplete
    char32_t value = c & (0x7f >> n);
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return -1;
        value = (value << 6) | (p[i] & 0x3f);
    }
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return -1;
    return n;
}

static char32_t decodeAt(const unsigned char *p, int n)
{
    if (n == 1)
        return p[0];
    char32_t value = p[0] & (0x7f >> n);
    for (int i = 1; i < n; ++i)
        value = (value << 6) | (p[i] & 0x3f);
    return value;
}

// Decodes [p, end); returns the number of bytes decoded (an incomplete
// sequence at the end is left unless \a final).
static qint64 decode(const unsigned char *p, const unsigned char *end, bool final, QString *out)
{
    out->clear();
    out->reserve(int(end - p));
    const unsigned char *start = p;
    while (p < end) {
        if (*p < 0x80) {
            out->append(QChar(ushort(*p++)));
            continue;
        }
        int n = sequenceLength(p, end);
        if (n == 0 && !final)
            break;
        if (n <= 0) {
            out->append(QChar(0xfffd));
            ++p;
            continue;
        }
        const char32_t c = decodeAt(p, n);
        if (c >= 0x10000) {
            out->append(QChar::highSurrogate(c));
            out->append(QChar::lowSurrogate(c));
        } else {
            out->append(QChar(ushort(c)));
        }
        p += n;
    }
    return p - start;
}

// The byte offset of UTF-16 position \a units of what decode() made of p.
static qint64 byteOffset(const unsigned char *p, const unsigned char *end, int units)
{
    const unsigned char *start = p;
    while (units > 0 && p < end) {
        int n = sequenceLength(p, end);
        if (n <= 0)
            n = 1, units -= 1;
        else
            units -= decodeAt(p, n) >= 0x10000 ? 2 : 1;
        p += n;
    }
    return p - start;
}

void VoTerminalExpect::setPatterns(const VoTerminalPatternList &patterns)
{
    m_entries.clear();
    for (const VoTerminalPattern &pattern : patterns)
        m_entries.append(Entry{pattern, bufferStart});
    searchedEnd = bufferStart;
}

int VoTerminalExpect::indexOf(VoTerminalPattern::Kind kind) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).pattern.kind() == kind)
            return i;
    }
    return -1;
}

void VoTerminalExpect::append(const char *data, qint64 size)
{
    const qint64 limit = std::max<qint64>(bufferLimit, 1);
    // Room for the limit at once when it comes near, so that growing by
    // doubling never holds twice the limit.
    if (buffer.size() + size > buffer.capacity() && buffer.size() + size > limit / 2)
        buffer.reserve(int(std::max<qint64>(limit, buffer.size()) + std::max<qint64>(size, 65536)));
    buffer.append(data, int(size));
    if (buffer.size() <= limit)
        return;
    // Dropped down to half, so that the move of what stays is paid once per
    // half of the limit read, not once per read: each byte is moved once.
    const qint64 drop = buffer.size() - std::max<qint64>(limit / 2, 1);
    buffer.remove(0, int(drop));
    bufferStart += drop;
    dropped += drop;
    for (Entry &entry : m_entries)
        entry.resume = std::max(entry.resume, bufferStart);
    searchedEnd = std::max(searchedEnd, bufferStart);
}

bool VoTerminalExpect::searchOne(Entry &entry, qint64 *start, qint64 *end, QList<QByteArray> *captures)
{
    const qint64 bufferEnd = bufferStart + buffer.size();
    qint64 from = std::max(entry.resume, bufferStart);
    if (searchWindow > 0)
        from = std::max(from, searchedEnd - searchWindow);
    if (from >= bufferEnd && entry.pattern.kind() != VoTerminalPattern::RegularExpression)
        return false;

    if (entry.pattern.kind() == VoTerminalPattern::Bytes || entry.pattern.kind() == VoTerminalPattern::Text) {
        const QByteArray needle = entry.pattern.bytes();
        const int at = buffer.indexOf(needle, int(from - bufferStart));
        if (at < 0) {
            entry.resume = std::max(from, bufferEnd - needle.size() + 1);
            return false;
        }
        *start = bufferStart + at;
        *end = *start + needle.size();
        return true;
    }

    const auto *base = reinterpret_cast<const unsigned char *>(buffer.constData());
    const unsigned char *bufEnd = base + buffer.size();
    const unsigned char *p = base + (from - bufferStart);
    // A search starts on a character, never inside one.
    for (int i = 0; i < 3 && p < bufEnd && (*p & 0xc0) == 0x80; ++i)
        ++p;
    QString subject;
    const qint64 decoded = decode(p, bufEnd, false, &subject);
    const QRegularExpressionMatch m = entry.pattern.regularExpression().match(
        subject, 0, QRegularExpression::PartialPreferCompleteMatch);
    const qint64 subjectStart = bufferStart + (p - base);
    if (m.hasMatch()) {
        *start = subjectStart + byteOffset(p, bufEnd, m.capturedStart(0));
        *end = subjectStart + byteOffset(p, bufEnd, m.capturedEnd(0));
        captures->clear();
        for (int i = 0; i <= m.lastCapturedIndex(); ++i) {
            if (m.capturedStart(i) < 0) {
                captures->append(QByteArray());
                continue;
            }
            const qint64 s = byteOffset(p, bufEnd, m.capturedStart(i));
            const qint64 e = byteOffset(p, bufEnd, m.capturedEnd(i));
            captures->append(QByteArray(reinterpret_cast<const char *>(p) + s, int(e - s)));
        }
        return true;
    }
    if (m.hasPartialMatch())
        entry.resume = subjectStart + byteOffset(p, bufEnd, m.capturedStart(0));
    else
        entry.resume = subjectStart + decoded;
    return false;
}

int VoTerminalExpect::search(VoTerminalMatch *match)
{
    int best = -1;
    qint64 bestStart = 0, bestEnd = 0;
    QList<QByteArray> bestCaptures;
    for (int i = 0; i < m_entries.size(); ++i) {
        const VoTerminalPattern::Kind kind = m_entries.at(i).pattern.kind();
        if (kind == VoTerminalPattern::EndOfInput || kind == VoTerminalPattern::Timeout)
            continue;
        qint64 s, e;
        QList<QByteArray> captures;
        if (!searchOne(m_entries[i], &s, &e, &captures))
            continue;
        if (best < 0 || s < bestStart) {
            best = i;
            bestStart = s;
            bestEnd = e;
            bestCaptures = captures;
        }
    }
    const qint64 bufferEnd = bufferStart + buffer.size();
    if (best < 0) {
        searchedEnd = bufferEnd;
        return -1;
    }
    // A later pattern's resume point may lie past the match: it is searched
    // again from the match on.
    match->index = best;
    match->match = buffer.mid(int(bestStart - bufferStart), int(bestEnd - bestStart));
    if (m_entries.at(best).pattern.kind() == VoTerminalPattern::RegularExpression)
        match->captures = bestCaptures;
    else
        match->captures = QList<QByteArray>{match->match};
    match->droppedBefore = dropped;
    match->offset = bestStart;
    // The text before is the buffer itself, cut: no copy of what may be
    // the whole limit.
    QByteArray rest = buffer.mid(int(bestEnd - bufferStart));
    buffer.truncate(int(bestStart - bufferStart));
    match->before = std::move(buffer);
    buffer = std::move(rest);
    bufferStart = bestEnd;
    dropped = 0;
    searchedEnd = bestEnd;
    for (Entry &entry : m_entries)
        entry.resume = bestEnd;
    return best;
}

void VoTerminalExpect::takeRest(VoTerminalMatch *match, bool consume)
{
    match->before = buffer;
    if (consume)
        buffer = QByteArray();
    match->match.clear();
    match->captures.clear();
    match->droppedBefore = dropped;
    match->offset = bufferStart + buffer.size();
    if (consume) {
        bufferStart += buffer.size();
        buffer.clear();
        dropped = 0;
        searchedEnd = bufferStart;
    }
}
