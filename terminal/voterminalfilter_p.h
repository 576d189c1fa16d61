// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALFILTER_P_H
#define VOTERMINALFILTER_P_H

//
//  W A R N I N G
//  -------------
//
// This file is not part of the libvoterminal API. It exists for
// voterminalscreen.cpp and the autotests, and may change without notice.
//

#include <QtCore/QByteArray>

#include <functional>

bool voRewriteSgr(const QByteArray &params, QByteArray *out);

// Sits in front of libvterm 0.1.4 and mends what it reads wrongly or not at
// all, passing everything else through untouched and uncopied:
// - SGR 8 / 28 (conceal) become SGR 11 / 10, so that the cell's font slot
//   carries it (alternative fonts, SGR 10-19, are not kept);
// - colour in the colon form (38:2::r:g:b, 38:2:cs:r:g:b, 38:5:n) becomes
//   the semicolon form libvterm reads; the underline colour (58, 59) goes;
// - the mouse encoding (1005, 1006, 1015), which libvterm keeps to itself;
// - queries that would type into the program are swallowed: title reports
//   (CSI 20 t, CSI 21 t), clipboard reads and writes (OSC 52); colour reads
//   (OSC 4, 10, 11 with "?") are answered here, in a fixed form.
class VoTerminalFilter
{
public:
    enum MouseEncoding { X10, Utf8, Sgr, Urxvt };
    typedef std::function<void(const char *, size_t)> Sink;
    // The colour a read asks for as 0xRRGGBB, or -1 when there is none.
    typedef std::function<qint64(int osc, int index)> ColorAnswer;

    VoTerminalFilter();

    void process(const char *data, size_t size, const Sink &sink, QByteArray *answers);
    void reset();
    void resetModes();

    MouseEncoding mouseEncoding() const { return m_mouseEncoding; }
    // DECSET 9: presses only, which libvterm 0.1.4 does not know. The
    // latest of 9, 1000, 1002 and 1003 asked for wins.
    bool x10Mouse() const { return m_x10Mouse; }
    bool focusReports() const { return m_focusReports; }
    bool alternateScroll() const { return m_alternateScroll; }
    // When set, each run of printable text goes here on its own instead of
    // to the sink: within it the only line changes are wraps at the margin.
    Sink textSink;
    // Called once libvterm has read a hard reset (ESC c).
    std::function<void()> hardReset;
    ColorAnswer colorAnswer;
    // Called, before the request reaches the parser, the first time a
    // program asks for the alternate screen (47, 1047, 1049).
    std::function<void()> alternateScreenWanted;

private:
    enum State { Ground, Escape, Csi, OscNumber, OscPayload, OscEnd, OscDrop, OscDropEscape };

    // Whether the sequence must change; replacement (maybe empty) is what
    // takes its place then.
    bool finishCsi(const char *sequence, int size, QByteArray *replacement);
    bool finishOsc(const QByteArray &sequence, QByteArray *answers);

    State m_state = Ground;
    QByteArray m_sequence;
    int m_oscNumber = -1;
    MouseEncoding m_mouseEncoding = X10;
    bool m_mouseModes[3] = {false, false, false};
    bool m_x10Mouse = false;
    bool m_focusReports = false;
    bool m_alternateScroll = false;
};

#endif // VOTERMINALFILTER_P_H
