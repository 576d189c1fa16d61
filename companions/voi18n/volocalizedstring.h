// SPDX-License-Identifier: LGPL-2.1-or-later

#ifndef VOLOCALIZEDSTRING_H
#define VOLOCALIZEDSTRING_H

#include "voi18n_export.h"

#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>

// Pairs a catalogue domain with a message in shared data; no lookup happens until toString(),
// which runs it afresh on each call.
class VoLocalizedStringPrivate;

class VOI18N_EXPORT VoLocalizedString
{
public:
    VoLocalizedString(const char *domain, const char *text);
    VoLocalizedString(const VoLocalizedString &other);
    VoLocalizedString(VoLocalizedString &&other) noexcept;
    ~VoLocalizedString();
    VoLocalizedString &operator=(const VoLocalizedString &other);
    VoLocalizedString &operator=(VoLocalizedString &&other) noexcept;

    void swap(VoLocalizedString &other) noexcept { d_ptr.swap(other.d_ptr); }

    QString toString() const;

private:
    // Points to a type that is incomplete here, so the copy, move and destructor members must be
    // defined where VoLocalizedStringPrivate is complete.
    QSharedDataPointer<VoLocalizedStringPrivate> d_ptr;
};

Q_DECLARE_SHARED(VoLocalizedString)

VOI18N_EXPORT VoLocalizedString voi18nd(const char *domain, const char *text);

#endif // VOLOCALIZEDSTRING_H
