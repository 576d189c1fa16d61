// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOTERMINALRANGE_H
#define VOTERMINALRANGE_H

#include "voterminal_export.h"

#include <QtCore/QPoint>

// A span of cells in text order, with both ends included, so a single cell has start equal to end.
struct VoTerminalRange
{
    QPoint start = QPoint(0, 0);
    // Lies before start on the same line, which makes a default range invalid.
    QPoint end = QPoint(-1, 0);

    bool isValid() const { return end.y() > start.y() || (end.y() == start.y() && end.x() >= start.x()); }
    bool contains(const QPoint &position) const
    {
        if (!isValid() || position.y() < start.y() || position.y() > end.y())
            return false;
        // Columns count only on the first and last lines: from (5,1) to (2,3), (0,2) is inside,
        // (4,1) and (3,3) are not.
        return (position.y() > start.y() || position.x() >= start.x())
            && (position.y() < end.y() || position.x() <= end.x());
    }
    bool operator==(const VoTerminalRange &other) const { return start == other.start && end == other.end; }
    bool operator!=(const VoTerminalRange &other) const { return !(*this == other); }
};

#endif // VOTERMINALRANGE_H
