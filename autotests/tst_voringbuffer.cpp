// SPDX-License-Identifier: LGPL-2.1-or-later

#include "voptydevice_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QRandomGenerator>
#include <QtTest/QTest>

#include <algorithm>
#include <climits>
#include <deque>

#include <string.h>

// A queue is driven by a small script, one operation per entry:
//   "put <bytes>"       write() of the bytes after the space, as they stand
//   "fill <n> <c>"      write() of n copies of c
//   "reserve <n>"       reserve(n), filled with 'r'
//   "reserveAt <n>"     reserve(n); records the address's distance from readPointer()
//   "unreserve <n>"     unreserve(n)
//   "free <n>"          free(n)
//   "read <n>"          read() of at most n; records the count, keeps the bytes
//   "readLine <n>"      readLine() of at most n; likewise
//   "indexAfter <c> <n>", "lineSize <n>", "canReadLine", "isEmpty", "size",
//   "readSize"          record what the query answers
//   "clear"
// Every entry that answers something appends it to the list of results.
struct ScriptResult
{
    QList<int> results;
    QByteArray output;
};

// The six shape invariants that hold between any two operations. Returns an
// empty string when they hold, else what is broken.
static QByteArray brokenInvariant(const VoRingBuffer &queue)
{
    const int chunks = queue.chunkCount();
    if (chunks < 1)
        return "no chunk";
    const int head = queue.headPosition();
    const int tail = queue.tailPosition();
    const int first = queue.chunkLength(0);
    const int last = queue.chunkLength(chunks - 1);

    // The one exception: the empty chunk of a queue that holds no memory.
    if (last < VoRingBuffer::ChunkSize && !(chunks == 1 && last == 0 && head == 0 && tail == 0))
        return "last chunk shorter than 4096: " + QByteArray::number(last);
    if (tail < 0 || tail > last)
        return "tail outside the last chunk: " + QByteArray::number(tail);
    if (head < 0)
        return "negative head";

    qint64 queued;
    if (chunks == 1) {
        if (!(head < tail || (head == 0 && tail == 0)))
            return "single chunk with head " + QByteArray::number(head) + " and tail " + QByteArray::number(tail);
        queued = tail - head;
        if (queue.readSize() != tail - head)
            return "readSize is not tail - head";
    } else {
        // A front chunk is either dropped when its last byte goes or it still
        // has one; only a chunk cut to length 0 has nothing.
        if (!(head < first || (head == 0 && first == 0)))
            return "head " + QByteArray::number(head) + " at or past the end of the first chunk";
        queued = qint64(first - head) + tail;
        for (int i = 1; i < chunks - 1; ++i)
            queued += queue.chunkLength(i);
        if (queue.readSize() != first - head)
            return "readSize is not the rest of the first chunk";
    }
    if (queued != queue.size())
        return "size " + QByteArray::number(queue.size()) + " but the chunks hold " + QByteArray::number(queued);
    if (queue.isEmpty() != (chunks == 1 && tail == 0))
        return "isEmpty disagrees with the shape";
    return QByteArray();
}

static ScriptResult runScript(VoRingBuffer &queue, const QStringList &script)
{
    ScriptResult result;
    for (const QString &entry : script) {
        const QByteArray step = entry.toLatin1();
        const int space = step.indexOf(' ');
        const QByteArray op = space < 0 ? step : step.left(space);
        const QByteArray rest = space < 0 ? QByteArray() : step.mid(space + 1);
        const QList<QByteArray> args = rest.split(' ');

        if (op == "put") {
            queue.write(rest.constData(), rest.size());
        } else if (op == "fill") {
            const QByteArray bytes(args.at(0).toInt(), args.at(1).at(0));
            queue.write(bytes.constData(), bytes.size());
        } else if (op == "reserve") {
            const int n = args.at(0).toInt();
            std::fill_n(queue.reserve(n), n, 'r');
        } else if (op == "reserveAt") {
            const char *front = queue.readPointer();
            result.results << int(queue.reserve(args.at(0).toInt()) - front);
        } else if (op == "unreserve") {
            queue.unreserve(args.at(0).toInt());
        } else if (op == "free") {
            queue.free(args.at(0).toInt());
        } else if (op == "read" || op == "readLine") {
            QByteArray buffer(std::max(queue.size(), 1), '\0');
            const int n = std::min(args.at(0).toInt(), queue.size());
            const int got = op == "read" ? queue.read(buffer.data(), args.at(0).toInt())
                                         : queue.readLine(buffer.data(), args.at(0).toInt());
            result.results << got;
            result.output += buffer.left(std::min(got, n));
        } else if (op == "indexAfter") {
            result.results << queue.indexAfter(args.at(0).at(0), args.at(1).toInt());
        } else if (op == "lineSize") {
            result.results << queue.lineSize(args.at(0).toInt());
        } else if (op == "canReadLine") {
            result.results << int(queue.canReadLine());
        } else if (op == "isEmpty") {
            result.results << int(queue.isEmpty());
        } else if (op == "size") {
            result.results << queue.size();
        } else if (op == "readSize") {
            result.results << queue.readSize();
        } else if (op == "clear") {
            queue.clear();
        } else {
            qFatal("unknown script step \"%s\"", step.constData());
        }

        const QByteArray broken = brokenInvariant(queue);
        if (!broken.isEmpty()) {
            QTest::qFail(("after \"" + step + "\": " + broken).constData(), __FILE__, __LINE__);
            return result;
        }
    }
    return result;
}

// Repeatable pseudo-random runs: VOPTY_SEED picks the seed, otherwise the
// clock does; VOPTY_RINGBUFFER_OPS sets the length of a run.
static quint32 differentialSeed()
{
    bool ok = false;
    const quint32 seed = qEnvironmentVariable("VOPTY_SEED").toUInt(&ok);
    return ok ? seed : quint32(QDateTime::currentMSecsSinceEpoch());
}

static int differentialOperations()
{
    bool ok = false;
    const int ops = qEnvironmentVariableIntValue("VOPTY_RINGBUFFER_OPS", &ok);
    return ok && ops > 0 ? ops : 100000;
}

static int modelIndexAfter(const std::deque<char> &model, char c, int maxLength)
{
    if (maxLength == 0)
        return 0;
    const int limit = std::min<int>(maxLength, int(model.size()));
    const auto end = model.begin() + limit;
    const auto hit = std::find(model.begin(), end, c);
    if (hit != end)
        return int(hit - model.begin()) + 1;
    return int(model.size()) >= maxLength ? maxLength : -1;
}

// Runs \a ops random operations on a queue and on a plain deque side by
// side. Returns an empty string when they agreed throughout, else the first
// disagreement. Sizes cluster around the chunk size so that runs cross
// chunk borders, cut chunks and drain the queue often.
static QByteArray runDifferential(quint32 seed, int ops)
{
    QRandomGenerator rng(seed);
    VoRingBuffer queue;
    std::deque<char> model;
    QByteArray buffer;
    char next = 0;

    auto count = [&rng](int upTo) -> int {
        switch (rng.bounded(4)) {
        case 0:
            return int(rng.bounded(8));
        case 1:
            return int(rng.bounded(200));
        case 2:
            return VoRingBuffer::ChunkSize - 8 + int(rng.bounded(16));
        default:
            return int(rng.bounded(std::max(upTo, 1)));
        }
    };
    auto produce = [&rng, &next](char *to, int n) {
        for (int i = 0; i < n; ++i) {
            // Line feeds are common enough for every line operation to find
            // some, rare enough for lines to span chunks.
            to[i] = rng.bounded(64) == 0 ? '\n' : char('a' + (next++ % 26));
        }
    };
    auto takeFront = [&](int n, const char *got, int gotCount) -> QByteArray {
        if (gotCount != n)
            return "returned " + QByteArray::number(gotCount) + ", expected " + QByteArray::number(n);
        if (!std::equal(got, got + n, model.begin()))
            return "bytes differ from what was queued";
        model.erase(model.begin(), model.begin() + n);
        return QByteArray();
    };

    for (int step = 0; step < ops; ++step) {
        // Keep the queue within a size that makes the model cheap, without
        // starving the growing operations.
        const bool big = model.size() > 48 * 1024;
        const int op = int(rng.bounded(big ? 5 : 11));
        QByteArray what;
        QByteArray broken;

        switch (op) {
        case 0: { // read
            const int maxLength = count(int(model.size()) + 100);
            buffer.resize(std::max(maxLength, 1));
            const int want = std::min<int>(maxLength, int(model.size()));
            what = "read " + QByteArray::number(maxLength);
            broken = takeFront(want, buffer.constData(), queue.read(buffer.data(), maxLength));
            break;
        }
        case 1: { // readLine
            const int maxLength = count(int(model.size()) + 100);
            buffer.resize(std::max(maxLength, 1));
            const int want = modelIndexAfter(model, '\n', std::min<int>(maxLength, int(model.size())));
            what = "readLine " + QByteArray::number(maxLength);
            broken = takeFront(want, buffer.constData(), queue.readLine(buffer.data(), maxLength));
            break;
        }
        case 2: { // free
            const int n = std::min<int>(count(int(model.size()) + 1), int(model.size()));
            what = "free " + QByteArray::number(n);
            queue.free(n);
            model.erase(model.begin(), model.begin() + n);
            break;
        }
        case 3: { // indexAfter / lineSize
            const int maxLength = count(int(model.size()) + 100);
            const char c = rng.bounded(2) ? '\n' : char('a' + rng.bounded(26));
            what = "indexAfter " + QByteArray::number(int(c)) + ' ' + QByteArray::number(maxLength);
            const int got = c == '\n' ? queue.lineSize(maxLength) : queue.indexAfter(c, maxLength);
            const int want = modelIndexAfter(model, c, maxLength);
            if (got != want)
                broken = "returned " + QByteArray::number(got) + ", expected " + QByteArray::number(want);
            break;
        }
        case 4: { // canReadLine
            what = "canReadLine";
            const bool want = std::find(model.begin(), model.end(), '\n') != model.end();
            if (queue.canReadLine() != want)
                broken = "disagrees with the queued bytes";
            if (rng.bounded(200) == 0) {
                what = "clear";
                queue.clear();
                model.clear();
            }
            break;
        }
        case 5:
        case 6:
        case 7: { // write
            const int n = count(20000);
            buffer.resize(std::max(n, 1));
            produce(buffer.data(), n);
            what = "write " + QByteArray::number(n);
            queue.write(buffer.constData(), n);
            model.insert(model.end(), buffer.constData(), buffer.constData() + n);
            break;
        }
        default: { // reserve, fill part of it, give the rest back
            const int n = count(20000);
            const int filled = n ? int(rng.bounded(n + 1)) : 0;
            what = "reserve " + QByteArray::number(n) + " fill " + QByteArray::number(filled);
            char *room = queue.reserve(n);
            produce(room, filled);
            model.insert(model.end(), room, room + filled);
            queue.unreserve(n - filled);
            break;
        }
        }

        if (broken.isEmpty() && queue.size() != int(model.size()))
            broken = "size " + QByteArray::number(queue.size()) + ", expected " + QByteArray::number(qint64(model.size()));
        if (broken.isEmpty())
            broken = brokenInvariant(queue);
        if (!broken.isEmpty())
            return "step " + QByteArray::number(step) + " (" + what + "): " + broken;
    }

    // Whatever is left comes out in order.
    buffer.resize(std::max<int>(int(model.size()), 1));
    const int left = int(model.size());
    const QByteArray broken = takeFront(left, buffer.constData(), queue.read(buffer.data(), INT_MAX));
    if (!broken.isEmpty())
        return "final read: " + broken;
    if (queue.chunkCount() != 1 || queue.chunkLength(0) != 0 || queue.allocatedSize() > 64 * qint64(sizeof(QByteArray)) || !queue.isEmpty())
        return "drained queue is not in its initial shape";
    return QByteArray();
}

class tst_VoRingBuffer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shapes_data();
    void shapes();
    void agreesWithModel();
    void drainedQueueGivesMemoryBack_data();
    void drainedQueueGivesMemoryBack();
};

void tst_VoRingBuffer::shapes_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QList<int>>("chunks");
    QTest::addColumn<int>("head");
    QTest::addColumn<int>("tail");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("readSize");

    const QStringList emptyQueries{"isEmpty", "read 10", "readLine 10", "lineSize 0", "lineSize 5", "canReadLine", "indexAfter x 0", "indexAfter x 1"};
    const QList<int> emptyAnswers{1, 0, 0, 0, -1, 0, 0, -1};

    QTest::newRow("new queue")
        << emptyQueries << emptyAnswers << QByteArray() << QList<int>{0} << 0 << 0 << 0 << 0;
    QTest::newRow("cleared queue")
        << QStringList{"fill 5000 a", "put b\n", "free 3"} + QStringList{"clear"} + emptyQueries
        << emptyAnswers << QByteArray() << QList<int>{0} << 0 << 0 << 0 << 0;

    QTest::newRow("4096 bytes fill the first chunk exactly")
        << QStringList{"fill 4096 a"} << QList<int>() << QByteArray()
        << QList<int>{4096} << 0 << 4096 << 4096 << 4096;
    QTest::newRow("one byte more starts a second chunk at position 0")
        << QStringList{"fill 4096 a", "put b"} << QList<int>() << QByteArray()
        << QList<int>{4096, 4096} << 0 << 1 << 4097 << 4096;
    QTest::newRow("the byte past a full chunk is read after it")
        << QStringList{"fill 4096 a", "put b", "free 4095", "read 10"} << QList<int>{2} << QByteArray("ab")
        << QList<int>{0} << 0 << 0 << 0 << 0;

    QTest::newRow("5000 bytes replace the empty first chunk")
        << QStringList{"fill 5000 a", "isEmpty"} << QList<int>{0} << QByteArray()
        << QList<int>{5000} << 0 << 5000 << 5000 << 5000;
    QTest::newRow("free(0) changes nothing")
        << QStringList{"fill 5000 a", "free 0"} << QList<int>() << QByteArray()
        << QList<int>{5000} << 0 << 5000 << 5000 << 5000;
    QTest::newRow("reading all of a 5000-byte chunk resets the queue")
        << QStringList{"fill 5000 a", "read 6000"} << QList<int>{5000} << QByteArray(5000, 'a')
        << QList<int>{0} << 0 << 0 << 0 << 0;

    QTest::newRow("line feed in the next chunk")
        << QStringList{"fill 4096 x", "free 4093", "put ab\nc", "lineSize 2147483647", "canReadLine", "readLine 100"}
        << QList<int>{6, 1, 6} << QByteArray("xxxab\n")
        << QList<int>{4096} << 3 << 4 << 1 << 1;
    QTest::newRow("readLine with 0, a whole line, then cut short")
        << QStringList{"put abcde\n", "put fghij\n", "readLine 0", "readLine 6", "readLine 3"}
        << QList<int>{0, 6, 3} << QByteArray("abcde\nfgh")
        << QList<int>{4096} << 9 << 12 << 3 << 3;
    QTest::newRow("no line feed queued")
        << QStringList{"put abc", "lineSize 3", "lineSize 4", "canReadLine", "indexAfter z 2", "indexAfter z 3", "readLine 100"}
        << QList<int>{3, -1, 0, 2, 3, 3} << QByteArray("abc")
        << QList<int>{0} << 0 << 0 << 0 << 0;
    QTest::newRow("line search stops at the first line feed")
        << QStringList{"put a\nb\n", "lineSize 100", "indexAfter b 100", "readLine 100"}
        << QList<int>{2, 3, 2} << QByteArray("a\n")
        << QList<int>{4096} << 2 << 4 << 2 << 2;

    QTest::newRow("free across a chunk border moves head")
        << QStringList{"fill 4096 a", "fill 4096 b", "fill 10 c", "free 5000"} << QList<int>() << QByteArray()
        << QList<int>{4096, 4096} << 904 << 10 << 3202 << 3192;
    QTest::newRow("read across two chunk borders")
        << QStringList{"fill 4096 a", "fill 4096 b", "fill 10 c", "read 9000"} << QList<int>{8202}
        << QByteArray(4096, 'a') + QByteArray(4096, 'b') + QByteArray(10, 'c')
        << QList<int>{0} << 0 << 0 << 0 << 0;
    QTest::newRow("freeing exactly a full front chunk drops it")
        << QStringList{"fill 4096 a", "put b", "free 4096"} << QList<int>() << QByteArray()
        << QList<int>{4096} << 0 << 1 << 1 << 1;
    QTest::newRow("draining a 10000-byte chunk lets it go")
        << QStringList{"fill 100 a", "fill 10000 b", "free 10100", "isEmpty"} << QList<int>{1} << QByteArray()
        << QList<int>{0} << 0 << 0 << 0 << 0;
    QTest::newRow("freed room at the front is not reused")
        << QStringList{"fill 100 a", "free 40", "fill 4000 b"} << QList<int>() << QByteArray()
        << QList<int>{100, 4096} << 40 << 4000 << 4060 << 60;

    QTest::newRow("reserve(0) returns the tail and changes nothing")
        << QStringList{"fill 10 a", "free 3", "reserveAt 0"} << QList<int>{7} << QByteArray()
        << QList<int>{4096} << 3 << 10 << 7 << 7;
    QTest::newRow("an exact fit stays in the last chunk")
        << QStringList{"fill 10 a", "reserveAt 4086"} << QList<int>{10} << QByteArray()
        << QList<int>{4096} << 0 << 4096 << 4096 << 4096;
    // An empty chunk is replaced, never left in front as a stretch of
    // nothing.
    QTest::newRow("withdrawn reservation keeps its chunk")
        << QStringList{"reserve 5000", "unreserve 5000", "isEmpty", "size"} << QList<int>{1, 0} << QByteArray()
        << QList<int>{5000} << 0 << 0 << 0 << 0;
    QTest::newRow("next write goes into the withdrawn reservation's chunk")
        << QStringList{"reserve 5000", "unreserve 5000", "fill 10 a"} << QList<int>() << QByteArray()
        << QList<int>{5000} << 0 << 10 << 10 << 10;
    QTest::newRow("partly withdrawn reservation")
        << QStringList{"put ab", "reserve 100", "unreserve 98", "read 10"}
        << QList<int>{4} << QByteArray("abrr")
        << QList<int>{0} << 0 << 0 << 0 << 0;
}

void tst_VoRingBuffer::shapes()
{
    QFETCH(QStringList, script);

    VoRingBuffer queue;
    const ScriptResult result = runScript(queue, script);
    if (QTest::currentTestFailed())
        return;

    QTEST(result.results, "results");
    QTEST(result.output, "output");
    QList<int> chunks;
    for (int i = 0; i < queue.chunkCount(); ++i)
        chunks << queue.chunkLength(i);
    QTEST(chunks, "chunks");
    QTEST(queue.headPosition(), "head");
    QTEST(queue.tailPosition(), "tail");
    QTEST(queue.size(), "size");
    QTEST(queue.readSize(), "readSize");
}

void tst_VoRingBuffer::agreesWithModel()
{
    const quint32 seed = differentialSeed();
    const int ops = differentialOperations();
    const QByteArray broken = runDifferential(seed, ops);
    QVERIFY2(broken.isEmpty(),
             (broken + " (VOPTY_SEED=" + QByteArray::number(seed) + " VOPTY_RINGBUFFER_OPS=" + QByteArray::number(ops) + " repeats this run)").constData());
}

void tst_VoRingBuffer::drainedQueueGivesMemoryBack_data()
{
    QTest::addColumn<int>("piece");
    QTest::addColumn<int>("count");

    // One large block (a big write), and many small ones (a long backlog of
    // reads, whose chunk list grows).
    QTest::newRow("one 64 MiB block") << (64 << 20) << 1;
    QTest::newRow("16384 chunks of 4 KiB") << 4096 << 16384;
}

// A QByteArray cut shorter, and a chunk list that lost entries, keep their
// memory: a drained queue must hold no more than a fresh one, and a fresh one
// no chunk at all (a host with many idle terminals keeps two queues each).
void tst_VoRingBuffer::drainedQueueGivesMemoryBack()
{
    QFETCH(int, piece);
    QFETCH(int, count);

    VoRingBuffer queue;
    const qint64 fresh = queue.allocatedSize();
    QVERIFY2(fresh < VoRingBuffer::ChunkSize, QByteArray::number(fresh).constData());
    for (int i = 0; i < count; ++i)
        ::memset(queue.reserve(piece), 'x', size_t(piece));
    QVERIFY(queue.allocatedSize() >= qint64(piece) * count);

    // Taken in reads of various sizes, as a caller does.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (!queue.isEmpty())
        queue.read(buffer.data(), buffer.size());
    QCOMPARE(queue.chunkCount(), 1);
    QCOMPARE(queue.chunkLength(0), 0);
    QVERIFY2(queue.allocatedSize() <= fresh + 64 * qint64(sizeof(QByteArray)),
             QByteArray::number(queue.allocatedSize()).constData());
}

QTEST_APPLESS_MAIN(tst_VoRingBuffer)

#include "tst_voringbuffer.moc"
