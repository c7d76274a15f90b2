#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <optional>

typedef struct _XDisplay Display;

// Another X client asking the CLIPBOARD's owner for its formats, on a connection of its own, as any
// application may: plain conversions, and MULTIPLE with whatever list of atoms it is given.
class SelectionRequestor {
public:
    SelectionRequestor();
    ~SelectionRequestor();
    SelectionRequestor(const SelectionRequestor&) = delete;
    SelectionRequestor& operator=(const SelectionRequestor&) = delete;

    bool isConnected() const { return m_display != nullptr; }
    quint32 atom(const char* name);

    enum class Answer { answered, refused, none };
    // MULTIPLE with this list (pairs of target and property, when well formed) in our property;
    // `none` when no answer came within `patience`.
    Answer askMultiple(const QList<quint32>& atoms, std::chrono::milliseconds patience);
    // One format's data; nullopt when it was refused or not answered within `patience`.
    std::optional<QByteArray> read(const char* target, std::chrono::milliseconds patience);
    // The value of a property of our window (atoms as 32-bit values), as the owner left it.
    QByteArray value(quint32 property);

private:
    Answer convert(quint32 target, quint32 property, std::chrono::milliseconds patience);

    Display* m_display = nullptr;
    unsigned long m_window = 0;
};
