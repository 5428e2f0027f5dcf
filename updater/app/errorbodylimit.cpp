#include "errorbodylimit.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

bool isErrorBodyTooLong(const QNetworkReply *reply, qint64 received, qint64 total)
{
    // The status is in place before the first progress report of an answer (metaDataChanged
    // comes later, queued).
    bool isNumber = false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(&isNumber);
    return isNumber && (status < 200 || status > 299) &&
           (received > kErrorBodyLimit || total > kErrorBodyLimit);
}

QString statusFailureText(const QNetworkReply *reply)
{
    return QStringLiteral("Error transferring %1 - server replied: %2")
        .arg(reply->url().toString(),
             reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}
