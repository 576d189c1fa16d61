// SPDX-License-Identifier: LGPL-2.1-or-later

#include "volocalizedstring.h"

#include <QtCore/QByteArray>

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
*/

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
    : m_domain(domain)
    , m_text(text)
{
}

/*!
    Returns the translation of the text from the C library's catalogue for
    the domain and the current LC_MESSAGES locale, or the text unchanged when
    no catalogue has it.
*/
QString VoLocalizedString::toString() const
{
    if (m_text.isEmpty())
        return QString();
    if (m_domain.isEmpty())
        return QString::fromUtf8(m_text);
#if defined(VOI18N_OWN_DOMAIN)
    if (m_domain == VOI18N_OWN_DOMAIN)
        bindOwnDomain();
#endif

    // Catalogues may be compiled for any charset; asking for UTF-8 keeps the
    // conversion below right whatever the locale's own codeset is.
    ::bind_textdomain_codeset(m_domain.constData(), "UTF-8");
    return QString::fromUtf8(::dgettext(m_domain.constData(), m_text.constData()));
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
