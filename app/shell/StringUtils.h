// Small text services: texts from C strings, the user's supported
// translation, the contextual help of the interface's controls and the
// sentence trimming of help texts.
#pragma once

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// A text from a zero-terminated byte string in the system's encoding; an
// empty text for a null pointer.
QString strFromChar(const char* text);

class StringUtils {
  public:
    // "de", "fr" or "ja" when the user's first preferred language is one of
    // the application's own translations; an empty text otherwise.
    static QString getPreferredLanguageSupported();
    // The same decision for an explicit list of preferred languages
    // ("fr-CA", "pt-BR", ...), first preferred first.
    static QString preferredLanguageSupportedFrom(const QStringList& preferred);

    // The help text of a control in the user's language; empty for a null
    // or unknown identifier.
    static QString contextualHelpFor(const QString& identifier);
    // The English text of the table; a null text for an identifier the table
    // does not hold, an empty text for a null identifier.
    static QString contextualHelpEnglish(const QString& identifier);
    // Every identifier of the table, in table order, with its English text.
    static const std::vector<std::pair<const char*, const char*>>& helpTable();

    // The text cut after its second-to-last full stop (see the .cpp).
    static QString removeLastSentenceFrom(const QString& text);

    // The longest beginning `a` and `b` share (exact comparison) when it is
    // at least `minLength` characters long, else a null text. Names of
    // merged documents and batch results are built from it.
    static QString debutCommun(const QString& a, const QString& b, int minLength);
};
