#pragma once

#include <QString>
#include <stdexcept>

// A failed model download: the transport, a cancellation, the local file system, an HTTP answer
// the hub client does not accept, a refused network or a name that is not safe to use.
// what() is the user-readable description.
class DownloadError : public std::runtime_error {
public:
    enum class Kind { transport, cancelled, file, http, offline, unsafeName };

    DownloadError(Kind kind, const QString& description, int status = 0);

    static DownloadError cancelled();
    static DownloadError transport(const QString& reason);
    static DownloadError file(const QString& description);

    Kind kind() const { return m_kind; }
    // The HTTP status of an http error; 0 otherwise.
    int status() const { return m_status; }
    QString errorDescription() const { return QString::fromUtf8(what()); }

private:
    Kind m_kind;
    int m_status;
};
