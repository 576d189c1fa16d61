// SPDX-License-Identifier: LGPL-2.1-or-later

#include "volocalizedstring.h"

#include <QtCore/QByteArray>
#include <QtCore/QSharedData>

#include <dlfcn.h>
#include <libintl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/*!
    \class VoLocalizedString
    \brief A message of a gettext catalogue, translated when it is turned
    into a string.

    \code
    const QString text = voi18nd("vopty5", "Error opening PTY").toString();
    \endcode

    The translation follows the LC_MESSAGES locale and LANGUAGE at the time
    of toString(), through the C library's dgettext(). The library's own
    domain (vopty5 for the Qt 5 build, vopty6 for the Qt 6 one) is bound on
    its first use to the locale folder of the prefix the library is
    installed in, found from where the library was loaded, so that a
    catalogue installed with it is found under any prefix, also a moved one;
    a program that bound the domain itself before keeps its binding. The
    object holds copies of its texts and may be used from any thread.

    An implicitly shared value class, as Qt's are: a copy costs a reference
    count. Its data is behind one private pointer, so the class keeps its
    size when it gains members. A moved-from object may be assigned to or
    destroyed; turned into a string, it gives an empty one.
*/

class VoLocalizedStringPrivate : public QSharedData
{
public:
    VoLocalizedStringPrivate(const char *domainName, const char *message)
        : domain(domainName)
        , text(message)
    {
    }

    QByteArray domain;
    QByteArray text;
};

namespace {

// What the C library answers for a domain nobody has bound.
constexpr char DefaultLocaleDir[] = "/usr/share/locale";

// The library's own catalogues are installed with it, under whatever prefix
// that was, and the installed tree may have been moved since: the locale
// folder is found from where this library was loaded, by the same relative
// path as between the two folders at build time. A program that bound the
// domain itself before the first message keeps its choice, and a folder that
// does not exist (a build tree) leaves the C library's default in place.
void bindOwnDomain()
{
#if defined(VOI18N_OWN_DOMAIN) && defined(VOI18N_LOCALEDIR_FROM_LIBDIR)
    static const bool bound = [] {
        const char *current = ::bindtextdomain(VOI18N_OWN_DOMAIN, nullptr);
        if (current && ::strcmp(current, DefaultLocaleDir) != 0)
            return false;
        Dl_info info;
        if (::dladdr(reinterpret_cast<void *>(&bindOwnDomain), &info) == 0 || !info.dli_fname)
            return false;
        // Through symbolic links to the file itself: its prefix is the one
        // it was installed with.
        char resolved[PATH_MAX];
        if (!::realpath(info.dli_fname, resolved))
            return false;
        QByteArray dir(resolved);
        dir.truncate(dir.lastIndexOf('/') + 1);
        dir += VOI18N_LOCALEDIR_FROM_LIBDIR;
        char localeDir[PATH_MAX];
        struct stat status;
        if (!::realpath(dir.constData(), localeDir) || ::stat(localeDir, &status) != 0
            || !S_ISDIR(status.st_mode)) {
            return false;
        }
        return ::bindtextdomain(VOI18N_OWN_DOMAIN, localeDir) != nullptr;
    }();
    Q_UNUSED(bound);
#endif
}

} // namespace

/*!
    Holds \a text of the message catalogue \a domain until it is turned into
    a string. Both are copied, so temporaries may be passed.
*/
VoLocalizedString::VoLocalizedString(const char *domain, const char *text)
    : d_ptr(new VoLocalizedStringPrivate(domain, text))
{
}

/*!
    Makes a copy of \a other, the same message of the same domain; the data
    is shared.
*/
VoLocalizedString::VoLocalizedString(const VoLocalizedString &other) = default;

/*!
    Takes over \a other's data; \a other may only be assigned to or
    destroyed afterwards.
*/
VoLocalizedString::VoLocalizedString(VoLocalizedString &&other) noexcept = default;

/*!
    Destroys the object.
*/
VoLocalizedString::~VoLocalizedString() = default;

/*!
    Makes this object hold the message of \a other.
*/
VoLocalizedString &VoLocalizedString::operator=(const VoLocalizedString &other) = default;

/*!
    Takes over \a other's data; \a other may only be assigned to or
    destroyed afterwards.
*/
VoLocalizedString &VoLocalizedString::operator=(VoLocalizedString &&other) noexcept = default;

/*!
    \fn void VoLocalizedString::swap(VoLocalizedString &other)
    Swaps this object with \a other; never fails.
*/

/*!
    Returns the translation of the text from the C library's catalogue for
    the domain and the current LC_MESSAGES locale, or the text unchanged when
    no catalogue has it.
*/
QString VoLocalizedString::toString() const
{
    if (!d_ptr || d_ptr->text.isEmpty())
        return QString();
    const QByteArray &domain = d_ptr->domain;
    const QByteArray &text = d_ptr->text;
    if (domain.isEmpty())
        return QString::fromUtf8(text);
#if defined(VOI18N_OWN_DOMAIN)
    if (domain == VOI18N_OWN_DOMAIN)
        bindOwnDomain();
#endif

    // Catalogues may be compiled for any charset; asking for UTF-8 keeps the
    // conversion below right whatever the locale's own codeset is.
    ::bind_textdomain_codeset(domain.constData(), "UTF-8");
    return QString::fromUtf8(::dgettext(domain.constData(), text.constData()));
}

/*!
    \file volocalizedstring.h
    \brief Messages of a gettext catalogue, translated late.
*/

/*!
    \relates VoLocalizedString
    Returns \a text of the catalogue \a domain, to be translated when it is
    turned into a string.
*/
VoLocalizedString voi18nd(const char *domain, const char *text)
{
    return VoLocalizedString(domain, text);
}
