// What the speech recognizer hears of a short narration: the words a user says while showing a
// problem, spoken by a synthetic voice and decoded by the model the analyzer ships with.
#include "analyzer/pipeline/speech.h"

#include <QtTest>

#include <cstring>

using namespace korvel::analyzer;

namespace {

// 16-kHz mono samples of `sentence` spoken by flite, or empty when a tool failed.
std::vector<std::int16_t> spoken(const QString& sentence, const QString& dir) {
    const QString wav = dir + QStringLiteral("/speech.wav");
    const QString raw = dir + QStringLiteral("/speech.raw");
    if (QProcess::execute(QStringLiteral("flite"),
                          {QStringLiteral("-t"), sentence, QStringLiteral("-o"), wav}) != 0)
        return {};
    if (QProcess::execute(QStringLiteral("ffmpeg"), {"-loglevel", "error", "-y", "-i", wav, "-ac",
                                                     "1", "-ar", "16000", "-f", "s16le", raw}) != 0)
        return {};
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<std::int16_t> samples(static_cast<std::size_t>(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

QStringList words_of(const QString& text) {
    return text.toLower().split(QRegularExpression(QStringLiteral("[^a-z']+")), Qt::SkipEmptyParts);
}

} // namespace

class PipelineSpeech : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        for (const char* tool : {"flite", "ffmpeg"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    }

    // The first narration after the model loads (an analyzer started on demand hears nothing
    // else first), a few seconds from the first word: the decoder must settle on this voice
    // within the utterance itself. Fed in pieces it starts from the model's prior and heard
    // none to four words of these.
    void short_narration_is_heard_data() {
        QTest::addColumn<QString>("sentence");
        QTest::newRow("dialog") << "When I save the quarterly report this dialog comes up.";
        QTest::newRow("script")
            << "I run the order script and it fails with a server error when it fetches the "
               "order.";
        QTest::newRow("page")
            << "On the checkout page the total never shows up and there is this red error.";
        QTest::newRow("crash") << "The inventory tool crashes right after it starts.";
        QTest::newRow("plea")
            << "The program crashed when I saved the order, please help me fix this error.";
    }
    void short_narration_is_heard() {
        QFETCH(QString, sentence);
        const std::vector<std::int16_t> audio = spoken(sentence, _dir.path());
        QVERIFY(!audio.empty());
        SpeechRecognizer speech{std::string()};
        const QString heard = QString::fromStdString(speech.transcribe(audio));
        const QStringList said = words_of(sentence);
        const QStringList got = words_of(heard);
        int found = 0;
        for (const QString& w : said)
            found += got.contains(w) ? 1 : 0;
        QVERIFY2(
            found * 5 >= static_cast<int>(said.size()) * 2,
            qPrintable(
                QStringLiteral("%1 of %2 words in \"%3\"").arg(found).arg(said.size()).arg(heard)));
    }

    // Quiet sound is no speech, and the recognizer is not left in a state that hears words in
    // it after it heard some.
    void silence_is_no_speech() {
        SpeechRecognizer speech{std::string()};
        const std::vector<std::int16_t> quiet(16000 * 3, 0);
        QCOMPARE(speech.transcribe(quiet), std::string());
        const std::vector<std::int16_t> said = spoken(
            QStringLiteral("The inventory tool crashes right after it starts."), _dir.path());
        QVERIFY(!speech.transcribe(said).empty());
        QCOMPARE(speech.transcribe(quiet), std::string());
    }

private:
    QTemporaryDir _dir;
};

QTEST_GUILESS_MAIN(PipelineSpeech)
#include "test_pipeline_speech.moc"
