/*
 * Builds DownloadError values: the constructor keeps the kind and HTTP status beside the
 * description, which becomes what(), and each factory fixes one kind.
 */
#include "download/DownloadError.h"

DownloadError::DownloadError(Kind kind, const QString& description, int status)
    : std::runtime_error(description.toStdString())
    , m_kind(kind)
    , m_status(status)
{
}

DownloadError DownloadError::cancelled()
{
    return DownloadError(Kind::cancelled, QStringLiteral("The download was cancelled."));
}

DownloadError DownloadError::transport(const QString& reason)
{
    return DownloadError(Kind::transport, reason);
}

DownloadError DownloadError::file(const QString& description)
{
    return DownloadError(Kind::file, description);
}
