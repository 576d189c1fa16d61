// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptydevice_p.h"
#include "volocalizedstring.h"

#include "ptytestutil.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

// One private pointer and nothing else: a member added later goes into the
// record and leaves the size and layout that callers compile in as they are.
static_assert(sizeof(VoLocalizedString) == sizeof(void *) && alignof(VoLocalizedString) == alignof(void *),
              "VoLocalizedString is its private pointer and nothing else");

// The device's texts, in the order of the template.
static const QStringList DeviceTexts{
    QStringLiteral("Error reading from PTY"),
    QStringLiteral("Error writing to PTY"),
    QStringLiteral("PTY operation timed out"),
    QStringLiteral("Error opening PTY"),
};

static QStringList msgids(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {QStringLiteral("cannot read ") + path};
    QStringList result;
    static const QRegularExpression line(QStringLiteral("^msgid \"(.+)\"$"));
    while (!file.atEnd()) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(file.readLine()).trimmed());
        if (match.hasMatch())
            result << match.captured(1);
    }
    return result;
}

// Runs the failure of one row and returns the device's error string.
static QString failureText(const QString &failure)
{
    const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    VoPtyDevice device;

    if (failure == QLatin1String("open")) {
        QTest::ignoreMessage(QtWarningMsg, "Failed to determine pty slave device for fd -1");
        if (device.open(-1, mode))
            return QStringLiteral("open(-1) succeeded");
        return device.errorString();
    }

    if (failure == QLatin1String("write")) {
        // A master opened for reading only refuses every write.
        const int master = ::posix_openpt(O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return QStringLiteral("no read-only master");
        auto closeMaster = qScopeGuard([master] { ::close(master); });
        if (!device.open(master, mode))
            return device.errorString();
        device.write("x");
        device.waitForBytesWritten(10000);
        const QString text = device.errorString();
        device.close();
        return text;
    }

    if (failure == QLatin1String("read")) {
        // A pipe's write end in place of the adopted master: FIONREAD works
        // on it, reading does not.
        VoPty pair;
        int fds[2];
        if (!pair.open() || ::pipe2(fds, O_CLOEXEC) != 0)
            return QStringLiteral("no pair or pipe");
        auto closeReadEnd = qScopeGuard([&fds] { ::close(fds[0]); });
        if (!device.open(pair.masterFd(), mode))
            return device.errorString();
        const bool replaced = ::dup3(fds[1], device.masterFd(), O_CLOEXEC) == device.masterFd();
        ::close(fds[1]);
        if (!replaced)
            return QStringLiteral("dup3 failed");
        bool result = true;
        QMetaObject::invokeMethod(&device, "_vo_canRead", Qt::DirectConnection, Q_RETURN_ARG(bool, result));
        const QString text = device.errorString();
        device.close();
        return result ? QStringLiteral("the read handler succeeded") : text;
    }

    if (!device.open(mode))
        return device.errorString();
    // "time-out"
    device.waitForReadyRead(0);
    return device.errorString();
}

class tst_VoCatalogue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void templateHasTheDeviceTexts();
    void translatedErrors_data();
    void translatedErrors();
    void untranslatedWithoutCatalogue();
    void localizedStringIsASharedValue();

private:
    QTemporaryDir m_locales;
    PtyTest::FdLeakGuard m_fdGuard;
};

void tst_VoCatalogue::initTestCase()
{
    const QString msgfmt = QStandardPaths::findExecutable(QStringLiteral("msgfmt"));
    if (msgfmt.isEmpty())
        QSKIP("msgfmt (gettext) is not installed");
    QVERIFY(m_locales.isValid());
    QVERIFY(QDir(m_locales.path()).mkpath(QStringLiteral("de/LC_MESSAGES")));

    QProcess compiler;
    compiler.setProcessChannelMode(QProcess::ForwardedChannels);
    compiler.start(msgfmt, {QStringLiteral("--check"), QStringLiteral("-o"),
                            m_locales.filePath(QStringLiteral("de/LC_MESSAGES/" VOPTY_TEXT_DOMAIN ".mo")),
                            QStringLiteral(VOPTY_SOURCE_DIR "/po/de.po")});
    QVERIFY(compiler.waitForFinished(30000));
    QCOMPARE(compiler.exitCode(), 0);

    // LANGUAGE counts only outside the "C" locale; C.UTF-8 is built into
    // the C library and needs nothing installed.
    if (!::setlocale(LC_ALL, "C.UTF-8"))
        QSKIP("the C.UTF-8 locale is not available");
    qputenv("LANGUAGE", "de");
    // Bound before the first message: the library's own binding then leaves
    // the program's choice alone.
    QVERIFY(::bindtextdomain(VOPTY_TEXT_DOMAIN, QFile::encodeName(m_locales.path()).constData()));

    // Warm-up for the descriptor counts: Qt opens some of its own on first use.
    failureText(QStringLiteral("time-out"));
}

void tst_VoCatalogue::init()
{
    m_fdGuard.start();
}

void tst_VoCatalogue::cleanup()
{
    m_fdGuard.check();
}

void tst_VoCatalogue::templateHasTheDeviceTexts()
{
    QCOMPARE(msgids(QStringLiteral(VOPTY_SOURCE_DIR "/po/vopty.pot")), DeviceTexts);
    QStringList translated = msgids(QStringLiteral(VOPTY_SOURCE_DIR "/po/de.po"));
    QStringList expected = DeviceTexts;
    translated.sort();
    expected.sort();
    QCOMPARE(translated, expected);
}

void tst_VoCatalogue::translatedErrors_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("text");

    QTest::newRow("open") << "open" << QString::fromUtf8("Fehler beim \u00d6ffnen des PTY");
    QTest::newRow("read") << "read" << QStringLiteral("Fehler beim Lesen vom PTY");
    QTest::newRow("write") << "write" << QStringLiteral("Fehler beim Schreiben auf das PTY");
    QTest::newRow("time-out") << "time-out" << QString::fromUtf8("Zeit\u00fcberschreitung bei einem PTY-Vorgang");
}

void tst_VoCatalogue::translatedErrors()
{
    QFETCH(QString, failure);
    QTEST(failureText(failure), "text");
}

void tst_VoCatalogue::untranslatedWithoutCatalogue()
{
    // The C library keeps the translations it found; naming the text domain
    // again makes it look at LANGUAGE anew.
    const QByteArray saved = qgetenv("LANGUAGE");
    auto restore = qScopeGuard([saved] {
        qputenv("LANGUAGE", saved);
        ::textdomain(::textdomain(nullptr));
    });
    qputenv("LANGUAGE", "fr");
    ::textdomain(::textdomain(nullptr));
    QCOMPARE(failureText(QStringLiteral("open")), QStringLiteral("Error opening PTY"));
}

// Copies and moves as Qt's value classes do; a moved-from object turns into
// an empty string instead of crashing.
void tst_VoCatalogue::localizedStringIsASharedValue()
{
    // Copied at once: the texts given may be temporaries.
    QByteArray text("a text no catalogue has");
    VoLocalizedString message = voi18nd("vopty-no-such-domain", text.constData());
    text.fill('x');
    QCOMPARE(message.toString(), QStringLiteral("a text no catalogue has"));

    VoLocalizedString copy(message);
    VoLocalizedString assigned("", "plain");
    QCOMPARE(assigned.toString(), QStringLiteral("plain"));
    assigned = copy;
    QCOMPARE(assigned.toString(), message.toString());

    VoLocalizedString moved(std::move(copy));
    QCOMPARE(moved.toString(), message.toString());
    QCOMPARE(copy.toString(), QString());
    copy = voi18nd(nullptr, "again");
    QCOMPARE(copy.toString(), QStringLiteral("again"));
    swap(copy, moved);
    QCOMPARE(copy.toString(), message.toString());
    QCOMPARE(moved.toString(), QStringLiteral("again"));
}

QTEST_GUILESS_MAIN(tst_VoCatalogue)

#include "tst_vocatalogue.moc"
