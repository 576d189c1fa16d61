// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voasciicast_p.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

#include <algorithm>

namespace {

// U+FFFD in UTF-8.
const char Replacement[] = "\xEF\xBF\xBD";

// Seconds as asciinema writes them: fixed, microseconds, in the C locale
// whatever the program's own is (QByteArray::number never localises).
QByteArray seconds(double value)
{
    return QByteArray::number(value, 'f', 6);
}

bool inRange(unsigned char byte, unsigned char low, unsigned char high)
{
    return byte >= low && byte <= high;
}

} // namespace

/*
    The data of an event is text, where the terminal's bytes are not: each
    chunk is decoded as UTF-8 as the Unicode standard's "maximal subpart"
    practice says (the W3C's encoding standard and Python do the same): every
    invalid sequence, as far as it could have begun a character, becomes one
    U+FFFD, and the byte that broke it starts anew. A sequence that is valid
    as far as it goes but cut off by the end of the chunk waits in carry for
    the next one, so that the character goes whole into one event; when final
    is set there is no next one, and it becomes U+FFFD.
*/
QByteArray VoAsciicastWriter::decodeUtf8(QByteArray *carry, const QByteArray &data, bool final)
{
    QByteArray bytes = *carry + data;
    carry->clear();
    QByteArray text;
    text.reserve(bytes.size());
    const int size = bytes.size();
    int i = 0;
    while (i < size) {
        const unsigned char lead = static_cast<unsigned char>(bytes.at(i));
        if (lead < 0x80) {
            // Runs of ASCII, the usual case, in one append.
            int end = i + 1;
            while (end < size && static_cast<unsigned char>(bytes.at(end)) < 0x80)
                ++end;
            text.append(bytes.constData() + i, end - i);
            i = end;
            continue;
        }
        int need = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (inRange(lead, 0xC2, 0xDF)) {
            need = 1;
        } else if (lead == 0xE0) {
            need = 2;
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            need = 2;
            high = 0x9F; // no surrogates
        } else if (inRange(lead, 0xE1, 0xEF)) {
            need = 2;
        } else if (lead == 0xF0) {
            need = 3;
            low = 0x90;
        } else if (inRange(lead, 0xF1, 0xF3)) {
            need = 3;
        } else if (lead == 0xF4) {
            need = 3;
            high = 0x8F; // nothing above U+10FFFF
        } else {
            text.append(Replacement);
            ++i;
            continue;
        }
        int j = 1;
        for (; j <= need; ++j) {
            if (i + j >= size)
                break;
            const unsigned char next = static_cast<unsigned char>(bytes.at(i + j));
            if (!(j == 1 ? inRange(next, low, high) : inRange(next, 0x80, 0xBF)))
                break;
        }
        if (j > need) {
            text.append(bytes.constData() + i, need + 1);
            i += need + 1;
        } else if (i + j >= size && !final) {
            *carry = bytes.mid(i);
            break;
        } else {
            text.append(Replacement);
            i += j;
        }
    }
    return text;
}

/*
    A JSON string of valid UTF-8 text: the quote, the backslash and every
    control character escaped (the short forms where JSON has them), DEL too
    so that no reader's terminal meets it raw; everything else as it is.
*/
QByteArray VoAsciicastWriter::jsonString(const QByteArray &text)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray json;
    json.reserve(text.size() + 2);
    json.append('"');
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"':
            json.append("\\\"");
            break;
        case '\\':
            json.append("\\\\");
            break;
        case '\b':
            json.append("\\b");
            break;
        case '\f':
            json.append("\\f");
            break;
        case '\n':
            json.append("\\n");
            break;
        case '\r':
            json.append("\\r");
            break;
        case '\t':
            json.append("\\t");
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                json.append("\\u00");
                json.append(hex[byte >> 4]);
                json.append(hex[byte & 0xF]);
            } else {
                json.append(c);
            }
        }
    }
    json.append('"');
    return json;
}

VoAsciicastWriter::VoAsciicastWriter() = default;

VoAsciicastWriter::~VoAsciicastWriter()
{
    close();
}

bool VoAsciicastWriter::open(const QString &path, const Header &header, QString *error)
{
    close();
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: every event reaches the file when it is written, so a
    // recording cut short by a crash or a kill still plays to that point.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        if (error)
            *error = file->errorString();
        return false;
    }
    m_ownDevice = std::move(file);
    if (!open(m_ownDevice.get(), header, error)) {
        m_ownDevice.reset();
        return false;
    }
    return true;
}

bool VoAsciicastWriter::open(QIODevice *device, const Header &header, QString *error)
{
    if (device != m_ownDevice.get())
        close();
    m_error.clear();
    if (!device || !device->isWritable()) {
        if (error)
            *error = device ? device->errorString() : QStringLiteral("no device");
        return false;
    }
    m_device = device;
    m_lastTime = 0;
    m_output.carry.clear();
    m_input.carry.clear();

    // The field order and spacing of asciinema's own files.
    QByteArray line = "{\"version\": 2, \"width\": " + QByteArray::number(header.width)
        + ", \"height\": " + QByteArray::number(header.height);
    if (header.timestamp > 0)
        line += ", \"timestamp\": " + QByteArray::number(header.timestamp);
    if (header.idleTimeLimit > 0)
        line += ", \"idle_time_limit\": " + QByteArray::number(header.idleTimeLimit);
    if (!header.command.isEmpty())
        line += ", \"command\": " + jsonString(header.command.toUtf8());
    if (!header.title.isEmpty())
        line += ", \"title\": " + jsonString(header.title.toUtf8());
    if (!header.env.isEmpty()) {
        line += ", \"env\": {";
        bool first = true;
        for (auto it = header.env.constBegin(); it != header.env.constEnd(); ++it) {
            if (!first)
                line += ", ";
            first = false;
            line += jsonString(it.key().toUtf8()) + ": " + jsonString(it.value().toUtf8());
        }
        line += '}';
    }
    line += '}';
    m_clock.start();
    if (!writeLine(line)) {
        if (error)
            *error = m_error;
        m_device = nullptr;
        return false;
    }
    return true;
}

bool VoAsciicastWriter::isOpen() const
{
    return m_device != nullptr;
}

QString VoAsciicastWriter::errorString() const
{
    return m_error;
}

double VoAsciicastWriter::elapsed() const
{
    return m_clock.isValid() ? double(m_clock.nsecsElapsed()) / 1e9 : 0;
}

double VoAsciicastWriter::eventTime(double time)
{
    if (time < 0)
        time = elapsed();
    // A reader may take a time that goes back for the end of the file.
    m_lastTime = std::max(m_lastTime, time);
    return m_lastTime;
}

bool VoAsciicastWriter::output(const QByteArray &data, double time)
{
    return writeData(m_output, "o", data, time);
}

bool VoAsciicastWriter::input(const QByteArray &data, double time)
{
    return writeData(m_input, "i", data, time);
}

bool VoAsciicastWriter::resize(int cols, int rows, double time)
{
    if (!m_device)
        return false;
    return writeEvent(eventTime(time), "r",
                      '"' + QByteArray::number(cols) + 'x' + QByteArray::number(rows) + '"');
}

bool VoAsciicastWriter::marker(const QString &label, double time)
{
    if (!m_device)
        return false;
    // The label is text already; toUtf8() makes a lone surrogate U+FFFD.
    return writeEvent(eventTime(time), "m", jsonString(label.toUtf8()));
}

bool VoAsciicastWriter::writeData(Direction &direction, const char *code, const QByteArray &data,
                                  double time)
{
    if (!m_device)
        return false;
    const QByteArray text = decodeUtf8(&direction.carry, data, false);
    // Only the start of a character: it goes out with the rest of it.
    if (text.isEmpty())
        return true;
    return writeEvent(eventTime(time), code, jsonString(text));
}

bool VoAsciicastWriter::writeEvent(double time, const char *code, const QByteArray &jsonData)
{
    return writeLine('[' + seconds(time) + ", \"" + code + "\", " + jsonData + ']');
}

bool VoAsciicastWriter::writeLine(const QByteArray &line)
{
    const QByteArray withEnd = line + '\n';
    if (m_device->write(withEnd) != withEnd.size()) {
        m_error = m_device->errorString();
        if (m_error.isEmpty())
            m_error = QStringLiteral("short write");
        // Half a line would make the rest unreadable: stop here.
        m_device = nullptr;
        return false;
    }
    return true;
}

bool VoAsciicastWriter::close()
{
    bool ok = true;
    if (m_device) {
        const double time = eventTime(-1);
        for (auto [direction, code] : {std::make_pair(&m_output, "o"), std::make_pair(&m_input, "i")}) {
            if (direction->carry.isEmpty())
                continue;
            const QByteArray text = decodeUtf8(&direction->carry, QByteArray(), true);
            if (!writeEvent(time, code, jsonString(text))) {
                ok = false;
                break;
            }
        }
    }
    m_device = nullptr;
    m_output.carry.clear();
    m_input.carry.clear();
    if (m_ownDevice) {
        m_ownDevice->close();
        m_ownDevice.reset();
    }
    return ok;
}

VoAsciicastReader::VoAsciicastReader() = default;

VoAsciicastReader::~VoAsciicastReader() = default;

bool VoAsciicastReader::open(const QString &path, QString *error)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        if (error)
            *error = file->errorString();
        return false;
    }
    m_ownDevice = std::move(file);
    return open(m_ownDevice.get(), error);
}

bool VoAsciicastReader::open(QIODevice *device, QString *error)
{
    if (device != m_ownDevice.get())
        m_ownDevice.reset();
    m_device = device;
    m_version = 0;
    m_lineNumber = 0;
    m_time = 0;
    m_header = Header();
    m_rawHeader = QJsonObject();
    m_error.clear();
    if (!m_device || !m_device->isReadable()) {
        m_error = QStringLiteral("cannot read the recording");
    } else if (readHeader()) {
        return true;
    }
    if (error)
        *error = m_error;
    m_device = nullptr;
    return false;
}

bool VoAsciicastReader::fail(const QString &why)
{
    m_error = QStringLiteral("line %1: %2").arg(m_lineNumber).arg(why);
    return false;
}

bool VoAsciicastReader::nextLine(QByteArray *line)
{
    while (m_device && !m_device->atEnd()) {
        *line = m_device->readLine();
        ++m_lineNumber;
        while (line->endsWith('\n') || line->endsWith('\r'))
            line->chop(1);
        // Version 3 has comments; blank lines carry nothing in either.
        if (line->trimmed().isEmpty() || (m_version == 3 && line->startsWith('#')))
            continue;
        return true;
    }
    return false;
}

bool VoAsciicastReader::readHeader()
{
    QByteArray line;
    if (!nextLine(&line))
        return fail(QStringLiteral("no header"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (!document.isObject())
        return fail(QStringLiteral("the header is no JSON object: %1").arg(parseError.errorString()));
    m_rawHeader = document.object();
    m_version = m_rawHeader.value(QLatin1String("version")).toInt();
    if (m_version == 2) {
        m_header.width = m_rawHeader.value(QLatin1String("width")).toInt();
        m_header.height = m_rawHeader.value(QLatin1String("height")).toInt();
    } else if (m_version == 3) {
        const QJsonObject term = m_rawHeader.value(QLatin1String("term")).toObject();
        m_header.width = term.value(QLatin1String("cols")).toInt();
        m_header.height = term.value(QLatin1String("rows")).toInt();
        const QString type = term.value(QLatin1String("type")).toString();
        if (!type.isEmpty())
            m_header.env.insert(QStringLiteral("TERM"), type);
    } else {
        return fail(QStringLiteral("version %1 is not known").arg(m_version));
    }
    if (m_header.width <= 0 || m_header.height <= 0)
        return fail(QStringLiteral("no terminal size"));
    m_header.timestamp = qint64(m_rawHeader.value(QLatin1String("timestamp")).toDouble());
    m_header.idleTimeLimit = m_rawHeader.value(QLatin1String("idle_time_limit")).toDouble();
    m_header.duration = m_rawHeader.value(QLatin1String("duration")).toDouble();
    m_header.command = m_rawHeader.value(QLatin1String("command")).toString();
    m_header.title = m_rawHeader.value(QLatin1String("title")).toString();
    const QJsonObject env = m_rawHeader.value(QLatin1String("env")).toObject();
    for (auto it = env.constBegin(); it != env.constEnd(); ++it)
        m_header.env.insert(it.key(), it.value().toString());
    return true;
}

bool VoAsciicastReader::atEnd() const
{
    return !m_device || m_device->atEnd();
}

bool VoAsciicastReader::readEvent(Event *event)
{
    QByteArray line;
    if (!nextLine(&line))
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    const QJsonArray array = document.array();
    if (!document.isArray() || array.size() < 3 || !array.at(0).isDouble() || !array.at(1).isString())
        return fail(QStringLiteral("not an event"));
    const double time = array.at(0).toDouble();
    if (time < 0)
        return fail(QStringLiteral("a time before the start"));
    // Version 3 keeps the interval since the event before.
    m_time = m_version == 3 ? m_time + time : time;
    event->time = m_time;
    event->code = array.at(1).toString();
    const QJsonValue data = array.at(2);
    event->data = data.isString() ? data.toString() : data.toVariant().toString();
    return true;
}
