/*
 * Builds the Markdown text of a diagnosis record: a heading, a run of labelled paragraphs, a rule,
 * and the context text last. format_diagnosis_markdown fetches the members by name through
 * member_text and appends them in order. Only the confidence is altered, by capitalize, which
 * works on whole code points and relies on the helpers above it for title case and for the Greek
 * final sigma, cases that a one-to-one mapping gets wrong.
 */
#include "core/markdown.h"

#include <QChar>
#include <QList>

#include <algorithm>
#include <iterator>

namespace korvel {

namespace {

// Title-case mappings that give more than one code point (Unicode SpecialCasing); every other
// code point takes its one-to-one title-case mapping. Sorted by code point.
struct TitleSpecial {
    char32_t code;
    // Two or three code points; a zero in the last place marks a mapping of two.
    char32_t title[3];
};
constexpr TitleSpecial kTitleSpecial[] = {
    {0x00DF, {0x0053, 0x0073}},         {0x0149, {0x02BC, 0x004E}},
    {0x01F0, {0x004A, 0x030C}},         {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0582}},
    {0x1E96, {0x0048, 0x0331}},         {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}},         {0x1E99, {0x0059, 0x030A}},
    {0x1E9A, {0x0041, 0x02BE}},         {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}}, {0x1FB2, {0x1FBA, 0x0345}},
    {0x1FB4, {0x0386, 0x0345}},         {0x1FB6, {0x0391, 0x0342}},
    {0x1FB7, {0x0391, 0x0342, 0x0345}}, {0x1FC2, {0x1FCA, 0x0345}},
    {0x1FC4, {0x0389, 0x0345}},         {0x1FC6, {0x0397, 0x0342}},
    {0x1FC7, {0x0397, 0x0342, 0x0345}}, {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}}, {0x1FE4, {0x03A1, 0x0313}},
    {0x1FE6, {0x03A5, 0x0342}},         {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0345}},         {0x1FF4, {0x038F, 0x0345}},
    {0x1FF6, {0x03A9, 0x0342}},         {0x1FF7, {0x03A9, 0x0342, 0x0345}},
    {0xFB00, {0x0046, 0x0066}},         {0xFB01, {0x0046, 0x0069}},
    {0xFB02, {0x0046, 0x006C}},         {0xFB03, {0x0046, 0x0066, 0x0069}},
    {0xFB04, {0x0046, 0x0066, 0x006C}}, {0xFB05, {0x0053, 0x0074}},
    {0xFB06, {0x0053, 0x0074}},         {0xFB13, {0x0544, 0x0576}},
    {0xFB14, {0x0544, 0x0565}},         {0xFB15, {0x0544, 0x056B}},
    {0xFB16, {0x054E, 0x0576}},         {0xFB17, {0x0544, 0x056D}},
};

// The binary search depends on the table's order: an entry out of place could be missed and fall
// back to the simple mapping. U+00DF is found and gives "Ss", while "h" is not in the table and
// gives "H".
QString title_case(char32_t c) {
    const auto it = std::lower_bound(std::begin(kTitleSpecial), std::end(kTitleSpecial), c,
                                     [](const TitleSpecial& s, char32_t v) { return s.code < v; });
    if (it != std::end(kTitleSpecial) && it->code == c) {
        const qsizetype n = it->title[2] ? 3 : 2;
        return QString::fromUcs4(it->title, n);
    }
    const char32_t t = QChar::toTitleCase(c);
    return QString::fromUcs4(&t, 1);
}

bool is_cased(char32_t c) {
    return QChar::isLower(c) || QChar::isUpper(c) || QChar::isTitleCase(c);
}

// Characters that do not break a word for the final-sigma rule: marks, format characters,
// modifiers and the in-word punctuation of word segmentation (apostrophes, periods, colons).
bool is_case_ignorable(char32_t c) {
    // Only the general category is looked at here; the punctuation that also counts is listed one
    // by one below.
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier:
        return true;
    default:
        break;
    }
    constexpr char32_t in_word[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                    0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                    0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
    return std::find(std::begin(in_word), std::end(in_word), c) != std::end(in_word);
}

// A capital sigma that ends a word lowers to the final form (Unicode's Final_Sigma context).
bool ends_word(const QList<uint>& text, qsizetype at) {
    // Looks for the nearest character before the sigma that is not ignorable. It must be a cased
    // letter, so a sigma standing alone does not take the final form.
    qsizetype i = at - 1;
    while (i >= 0 && is_case_ignorable(text[i]))
        --i;
    if (i < 0 || !is_cased(text[i]))
        return false;
    // The same search forwards, where a cased letter means that the word goes on. In "ΑΣ." the
    // period is skipped and the end is reached, so the sigma is final; in "ΑΣ.Α" it is not.
    qsizetype j = at + 1;
    while (j < text.size() && is_case_ignorable(text[j]))
        ++j;
    return j == text.size() || !is_cased(text[j]);
}

// First code point in title case, the rest in lower case.
QString capitalize(const QString& text) {
    // Code points rather than UTF-16 units, so that a surrogate pair is treated as one character
    // and ends_word gets matching positions.
    const QList<uint> code = text.toUcs4();
    if (code.isEmpty())
        return QString();
    QString out = title_case(code[0]);
    for (qsizetype i = 1; i < code.size(); ++i) {
        const char32_t c = code[i];
        // Sigma is handled apart because the other branch lowers one character at a time, with no
        // neighbours to judge by. "ΟΔΟΣ" therefore becomes "Οδος", with the final form at the end.
        if (c == 0x03A3)
            out += QChar(ends_word(code, i) ? 0x03C2 : 0x03C3);
        else
            out += QString::fromUcs4(&c, 1).toLower();
    }
    return out;
}

} // namespace

QString format_diagnosis_markdown(const DiagnosisResponse& diagnosis) {
    const auto member = [&](const char* name) { return member_text(diagnosis, name); };
    QString text = QStringLiteral("## Korvel \u2014 Visual Context\n\n");
    // Appends to `text` through a reference, so the order of the calls below is the order of the
    // output. An empty value still leaves its label in place.
    const auto block = [&](const char* label, const QString& value) {
        text += QLatin1String("**") + QLatin1String(label) + QLatin1String(":** ") + value +
                QLatin1String("\n\n");
    };
    block("Summary", member("summary"));
    block("What I See", member("what_i_see"));
    block("What I Hear", member("what_i_hear"));
    // The labels from here on differ from the member names they show, so renaming one does not
    // call for renaming the other.
    block("Interpretation", member("diagnosis"));
    block("Analysis", member("likely_cause"));
    block("Suggested Action", member("suggested_fix"));
    block("Confidence", capitalize(member("confidence")));
    // The blank line after the rule starts a new paragraph for the context, which has no label and
    // no line end added after it.
    text += QLatin1String("---\n\n") + member("context_for_ai");
    return text;
}

} // namespace korvel
