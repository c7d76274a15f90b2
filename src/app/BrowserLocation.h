#pragma once

#include <QString>

// Where the focused browser window is: its document address, or only its title.
class BrowserLocation {
public:
    enum Kind { document, title };

    static BrowserLocation makeDocument(const QString& address) { return BrowserLocation(document, address); }
    static BrowserLocation makeTitle(const QString& text) { return BrowserLocation(title, text); }

    Kind kind() const { return m_kind; }
    const QString& text() const { return m_text; }

    friend bool operator==(const BrowserLocation&, const BrowserLocation&) = default;

private:
    BrowserLocation(Kind kind, const QString& text)
        : m_kind(kind)
        , m_text(text)
    {
    }
    Kind m_kind;
    QString m_text;
};
