// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voterminalfilter_p.h"

#include <QtCore/QList>

#include <algorithm>
#include <cstring>

// Long enough for any sequence a program writes on purpose; a longer one is
// handed on as it is, so that a flood of junk costs no memory here.
static const int MaxSequence = 4096;

VoTerminalFilter::VoTerminalFilter() = default;

void VoTerminalFilter::reset()
{
    m_state = Ground;
    m_sequence.clear();
    resetModes();
}

void VoTerminalFilter::resetModes()
{
    m_mouseEncoding = X10;
    for (bool &on : m_mouseModes)
        on = false;
    m_x10Mouse = false;
    m_focusReports = false;
    m_alternateScroll = false;
}

static int leadingNumber(const char *p, const char *end)
{
    int value = 0;
    bool any = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 100000)
            return -1;
        any = true;
    }
    return any ? value : -1;
}

/*
    Rewrites the parameters of an SGR sequence for libvterm 0.1.4. Returns
    false when they can go as they are; otherwise \a out holds the new
    parameters (empty: the whole sequence goes).
*/
// Whether SGR parameters hold anything libvterm 0.1.4 needs mended; no
// allocation, as nearly every SGR a program writes needs none.
static bool sgrNeedsRewrite(const char *p, const char *end)
{
    // After a 38/48 in the semicolon form: -1 while its kind (5 or 2) is
    // due, then the number of its operands still to pass.
    int pending = 0;
    while (p <= end) {
        const char *groupEnd = p;
        int value = 0;
        bool colon = false;
        while (groupEnd < end && *groupEnd != ';') {
            if (*groupEnd == ':')
                colon = true;
            else if (!colon && *groupEnd >= '0' && *groupEnd <= '9')
                value = std::min(value * 10 + (*groupEnd - '0'), 100000);
            ++groupEnd;
        }
        if (colon)
            return true;
        if (pending == -1) {
            pending = value == 5 ? 1 : value == 2 ? 3 : 0;
        } else if (pending > 0) {
            --pending;
        } else if (value == 38 || value == 48) {
            pending = -1;
        } else if (value == 8 || value == 28 || (value >= 10 && value <= 19) || value == 58 || value == 59) {
            return true;
        }
        p = groupEnd + 1;
    }
    return false;
}

bool voRewriteSgr(const QByteArray &params, QByteArray *out)
{
    if (!sgrNeedsRewrite(params.constData(), params.constData() + params.size()))
        return false;
    const QList<QByteArray> groups = params.split(';');
    bool changed = false;
    QList<QByteArray> result;
    result.reserve(groups.size());
    for (int i = 0; i < groups.size(); ++i) {
        const QByteArray &group = groups.at(i);
        const int colon = group.indexOf(':');
        if (colon < 0) {
            const int value = group.isEmpty() ? 0 : leadingNumber(group.constData(), group.constData() + group.size());
            if ((value == 38 || value == 48) && i + 1 < groups.size()) {
                // The semicolon form: its operands are no attributes.
                const int operands = groups.at(i + 1) == "5" ? 2 : groups.at(i + 1) == "2" ? 4 : 0;
                for (int k = 0; k <= operands && i < groups.size(); ++k, ++i)
                    result.append(groups.at(i));
                --i;
                continue;
            }
            if (value == 8) {
                result.append(QByteArrayLiteral("11"));
                changed = true;
            } else if (value == 28) {
                result.append(QByteArrayLiteral("10"));
                changed = true;
            } else if ((value >= 10 && value <= 19) || value == 58 || value == 59) {
                changed = true;
            } else {
                result.append(group);
            }
            continue;
        }
        const QList<QByteArray> sub = group.split(':');
        const int value = sub.at(0).toInt();
        if (value == 38 || value == 48) {
            changed = true;
            const QByteArray head = sub.at(0) + ';';
            if (sub.size() >= 3 && sub.at(1) == "5") {
                result.append(head + "5;" + (sub.at(2).isEmpty() ? QByteArray("0") : sub.at(2)));
            } else if (sub.size() >= 5 && sub.at(1) == "2") {
                // 38:2:r:g:b, or 38:2:id:r:g:b with a colour-space id that
                // may be empty (ITU T.416).
                const int first = sub.size() >= 6 ? 3 : 2;
                QByteArray rgb = head + '2';
                for (int k = first; k < first + 3; ++k)
                    rgb += ';' + (sub.at(k).isEmpty() ? QByteArray("0") : QByteArray::number(sub.at(k).toInt()));
                result.append(rgb);
            }
            continue;
        }
        if (value == 58 || value == 59 || (value >= 10 && value <= 19)) {
            changed = true;
            continue;
        }
        if (value == 8 || value == 28) {
            result.append(value == 8 ? QByteArrayLiteral("11") : QByteArrayLiteral("10"));
            changed = true;
            continue;
        }
        result.append(group);
    }
    if (!changed)
        return false;
    *out = result.join(';');
    return true;
}

bool VoTerminalFilter::finishCsi(const char *sequence, int size, QByteArray *replacement)
{
    // sequence: ESC [ [prefix] params [intermediates] final. Read in place:
    // nearly every sequence passes, and a copy would cost an allocation each.
    const char final = sequence[size - 1];
    const char prefix = size > 3 ? sequence[2] : 0;
    const bool privateMode = prefix == '<' || prefix == '=' || prefix == '>' || prefix == '?';
    const char *params = sequence + 2;
    const int paramsSize = size - 3;
    bool intermediates = false;
    for (int i = 0; i < paramsSize; ++i) {
        if (params[i] >= 0x20 && params[i] <= 0x2f)
            intermediates = true;
    }

    if (final == 'm' && !privateMode && !intermediates) {
        QByteArray rewritten;
        if (sgrNeedsRewrite(params, params + paramsSize)
            && voRewriteSgr(QByteArray(params, paramsSize), &rewritten)) {
            if (!rewritten.isEmpty())
                *replacement = "\x1b[" + rewritten + 'm';
            return true;
        }
    } else if ((final == 'h' || final == 'l') && prefix == '?' && !intermediates) {
        const bool on = final == 'h';
        for (const QByteArray &part : QByteArray(params + 1, paramsSize - 1).split(';')) {
            const int mode = part.toInt();
            if (on && (mode == 47 || mode == 1047 || mode == 1049) && alternateScreenWanted) {
                alternateScreenWanted();
                alternateScreenWanted = nullptr;
            }
            const int slot = mode == 1005 ? 0 : mode == 1006 ? 1 : mode == 1015 ? 2 : -1;
            if (slot >= 0)
                m_mouseModes[slot] = on;
            if (mode == 9)
                m_x10Mouse = on;
            else if (on && (mode == 1000 || mode == 1002 || mode == 1003))
                m_x10Mouse = false;
            else if (mode == 1004)
                m_focusReports = on;
            else if (mode == 1007)
                m_alternateScroll = on;
        }
        // The latest one asked for wins, as in xterm: SGR over urxvt over UTF-8.
        m_mouseEncoding = m_mouseModes[1] ? Sgr : m_mouseModes[2] ? Urxvt : m_mouseModes[0] ? Utf8 : X10;
    } else if (final == 't' && !privateMode && !intermediates) {
        // Title and icon-name reports would type the title, which any
        // program (or a file that is cat) may have set, into the program.
        const int op = leadingNumber(params, params + paramsSize);
        if (op == 20 || op == 21)
            return true;
    }
    return false;
}

static QByteArray colorSpec(qint64 rgb)
{
    char buffer[32];
    const int r = int((rgb >> 16) & 0xff), g = int((rgb >> 8) & 0xff), b = int(rgb & 0xff);
    std::snprintf(buffer, sizeof buffer, "rgb:%02x%02x/%02x%02x/%02x%02x", r, r, g, g, b, b);
    return QByteArray(buffer);
}

bool VoTerminalFilter::finishOsc(const QByteArray &sequence, QByteArray *answers)
{
    // sequence: ESC ] number ; payload terminator
    int start = sequence.indexOf(';');
    int end = sequence.size();
    if (sequence.endsWith('\x07'))
        end -= 1;
    else if (sequence.endsWith("\x1b\\"))
        end -= 2;
    else if (sequence.endsWith('\x1b'))
        end -= 1;
    if (m_oscNumber == -2) {
        // DCS. libvterm 0.1.4 answers a status request (DECRQSS) for a
        // setting it does not know through a format that reads an integer
        // as a string pointer: refused here, in the form it means.
        const QByteArray body = sequence.mid(2, end - 2);
        if (body.startsWith("$q")) {
            const QByteArray setting = body.mid(2);
            if (setting != "m" && setting != "r" && setting != "s" && setting != " q" && setting != "\"q") {
                if (answers)
                    *answers += "\x1bP0$r\x1b\\";
                return true;
            }
        }
        return false;
    }
    const QByteArray payload = start < 0 ? QByteArray() : sequence.mid(start + 1, end - start - 1);
    const bool colour = m_oscNumber == 4 || m_oscNumber == 10 || m_oscNumber == 11 || m_oscNumber == 12;
    if (!colour || !payload.contains('?'))
        return false;
    // A colour read: answered with numbers only, never with the request's
    // text, ended as the read was (xterm does so: BEL or ST).
    if (!colorAnswer || !answers)
        return true;
    const QByteArray terminator = sequence.endsWith('\x07') ? QByteArrayLiteral("\x07") : QByteArrayLiteral("\x1b\\");
    if (m_oscNumber == 4) {
        const QList<QByteArray> parts = payload.split(';');
        for (int i = 0; i + 1 < parts.size(); i += 2) {
            if (parts.at(i + 1) != "?")
                continue;
            bool ok = false;
            const int index = parts.at(i).toInt(&ok);
            const qint64 rgb = ok && index >= 0 && index < 256 ? colorAnswer(4, index) : -1;
            if (rgb >= 0)
                *answers += "\x1b]4;" + QByteArray::number(index) + ';' + colorSpec(rgb) + terminator;
        }
    } else if (payload == "?") {
        const qint64 rgb = colorAnswer(m_oscNumber, -1);
        if (rgb >= 0)
            *answers += "\x1b]" + QByteArray::number(m_oscNumber) + ';' + colorSpec(rgb) + terminator;
    }
    return true;
}

void VoTerminalFilter::process(const char *data, size_t size, const Sink &sink, QByteArray *answers)
{
    // Bytes go to the sink in as few pieces as can be: a sequence that
    // passes as it is stays inside the run around it, and the run is cut
    // only where a sequence is changed, dropped or held for the next chunk.
    const char *p = data;
    const char *const end = data + size;
    const char *run = p;           // the start of what has not gone to the sink
    const char *seqStart = p;      // the start of the sequence's bytes in this chunk

    // The sequence read so far: what earlier chunks held plus this chunk's
    // part (without a copy when it lies in this chunk).
    bool carried = false;
    auto sequence = [&](const char *upTo) {
        carried = !m_sequence.isEmpty();
        if (!carried)
            return QByteArray::fromRawData(seqStart, int(upTo - seqStart));
        QByteArray whole = m_sequence;
        whole.append(seqStart, int(upTo - seqStart));
        m_sequence.clear();
        return whole;
    };
    // The sequence up to p passes unchanged.
    auto keep = [&](const char *upTo) {
        carried = !m_sequence.isEmpty();
        if (!carried)
            return;
        const QByteArray seq = sequence(upTo);
        sink(seq.constData(), size_t(seq.size()));
        run = upTo;
    };
    // The sequence up to p goes; replacement (maybe empty) takes its place.
    auto replace = [&](const char *upTo, const QByteArray &replacement) {
        if (!carried && seqStart > run)
            sink(run, size_t(seqStart - run));
        if (!replacement.isEmpty())
            sink(replacement.constData(), size_t(replacement.size()));
        run = upTo;
    };
    auto tooLong = [&](const char *upTo) {
        return m_sequence.size() + (upTo - seqStart) > MaxSequence;
    };

    while (p < end) {
        switch (m_state) {
        case Ground: {
            if (textSink) {
                const char *text = p;
                while (text < end && static_cast<unsigned char>(*text) >= 0x20 && *text != 0x7f)
                    ++text;
                if (text > p) {
                    if (p > run)
                        sink(run, size_t(p - run));
                    textSink(p, size_t(text - p));
                    run = p = text;
                    break;
                }
                if (*p++ == 0x1b) {
                    seqStart = p - 1;
                    m_state = Escape;
                }
                break;
            }
            const void *esc = std::memchr(p, 0x1b, size_t(end - p));
            if (!esc) {
                p = end;
                break;
            }
            seqStart = static_cast<const char *>(esc);
            p = seqStart + 1;
            m_state = Escape;
            break;
        }
        case Escape: {
            const char c = *p;
            if (c == '[') {
                ++p;
                m_state = Csi;
            } else if (c == ']') {
                ++p;
                m_state = OscNumber;
                m_oscNumber = -1;
            } else if (c == 'P') {
                ++p;
                m_state = OscPayload;
                m_oscNumber = -2;
            } else if (c == 0x1b) {
                keep(p);
                seqStart = p;
                ++p;
            } else {
                ++p;
                if (c == 'c') {
                    resetModes();
                    if (hardReset) {
                        // Parsed before what follows it, so that the modes
                        // the screen keeps are cleared at the right point.
                        sequence(p);
                        replace(p, QByteArrayLiteral("\x1b" "c"));
                        hardReset();
                        m_state = Ground;
                        break;
                    }
                }
                keep(p);
                m_state = Ground;
            }
            break;
        }
        case Csi: {
            while (p < end) {
                const unsigned char c = static_cast<unsigned char>(*p);
                if (c == 0x1b) {
                    // Cancelled by a new sequence.
                    keep(p);
                    seqStart = p;
                    ++p;
                    m_state = Escape;
                    break;
                }
                ++p;
                if (c >= 0x40 && c <= 0x7e) {
                    QByteArray replacement;
                    bool changed;
                    if (m_sequence.isEmpty()) {
                        carried = false;
                        changed = finishCsi(seqStart, int(p - seqStart), &replacement);
                    } else {
                        const QByteArray seq = sequence(p);
                        changed = finishCsi(seq.constData(), seq.size(), &replacement);
                        if (!changed)
                            sink(seq.constData(), size_t(seq.size()));
                    }
                    if (changed)
                        replace(p, replacement);
                    else if (carried)
                        run = p;
                    m_state = Ground;
                    break;
                }
                if (tooLong(p)) {
                    keep(p);
                    m_state = Ground;
                    break;
                }
            }
            break;
        }
        case OscNumber: {
            while (p < end) {
                const char c = *p;
                if (c >= '0' && c <= '9') {
                    m_oscNumber = (m_oscNumber < 0 ? 0 : m_oscNumber * 10) + (c - '0');
                    ++p;
                    if (m_oscNumber > 100000) {
                        keep(p);
                        m_state = Ground;
                        break;
                    }
                    continue;
                }
                if (m_oscNumber == 52) {
                    // Clipboard: a read would type the clipboard into the
                    // program, a write would let any output set it.
                    sequence(p);
                    replace(p, QByteArray());
                    m_state = OscDrop;
                } else {
                    // Held until its end: libvterm 0.1.4 loses a string
                    // sequence that reaches it in two writes.
                    m_state = OscPayload;
                }
                break;
            }
            break;
        }
        case OscPayload: {
            while (p < end) {
                const char c = *p++;
                if (c == '\x07') {
                    const QByteArray seq = sequence(p);
                    if (finishOsc(seq, answers)) {
                        replace(p, QByteArray());
                    } else if (carried) {
                        sink(seq.constData(), size_t(seq.size()));
                        run = p;
                    }
                    m_state = Ground;
                    break;
                }
                if (c == 0x1b) {
                    m_state = OscEnd;
                    break;
                }
                if (tooLong(p)) {
                    keep(p);
                    m_state = Ground;
                    break;
                }
            }
            break;
        }
        case OscEnd: {
            if (*p == '\\')
                ++p;
            const QByteArray seq = sequence(p);
            if (finishOsc(seq, answers)) {
                replace(p, QByteArray());
            } else if (carried) {
                sink(seq.constData(), size_t(seq.size()));
                run = p;
            }
            m_state = Ground;
            break;
        }
        case OscDrop: {
            while (p < end) {
                const char c = *p++;
                if (c == '\x07') {
                    run = p;
                    m_state = Ground;
                    break;
                }
                if (c == 0x1b) {
                    m_state = OscDropEscape;
                    break;
                }
            }
            run = p;
            break;
        }
        case OscDropEscape: {
            if (*p == '\\') {
                ++p;
                run = p;
                m_state = Ground;
            } else {
                // An ESC that starts something new: it is kept.
                m_sequence = QByteArray("\x1b");
                seqStart = p;
                run = p;
                m_state = Escape;
            }
            break;
        }
        }
    }

    if (m_state == Ground) {
        if (end > run)
            sink(run, size_t(end - run));
    } else if (m_state != OscDrop && m_state != OscDropEscape) {
        // Held for the next chunk: what came before it goes now.
        if (m_sequence.isEmpty() && seqStart > run)
            sink(run, size_t(seqStart - run));
        m_sequence.append(seqStart, int(end - seqStart));
    }
}
