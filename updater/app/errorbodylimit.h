#pragma once

#include <QString>
#include <QtGlobal>

class QNetworkReply;

// The body of an answer that is not a success (a redirect's note, an error page) is never
// what the updater asked for: at most this much of it is taken, so that a server cannot keep
// a failing transfer going, or memory growing, with an endless one. The transfer then ends
// as the status failure it already is. Every HTTP transfer of the updater keeps to it,
// libcurl's and Qt's alike.
constexpr qint64 kErrorBodyLimit = 65536; // 64 KiB

// For a reply of Qt's network access, with what its downloadProgress reports (or 0 and the
// announced length, at metaDataChanged): whether the answer is not a 2xx and has announced or
// brought more body than kErrorBodyLimit. The caller then ends the reply and reports
// statusFailureText. A redirect that Qt follows reports no progress, only its metadata, and
// Qt counts it finished meanwhile, so abort does nothing: releasing the reply ends it.
//
// Qt reports progress at most every 100 ms, so a fast server's body is seen in batches and
// the cut comes with the first batch past the limit. Two answers cannot be seen at all: the
// body of a followed redirect that announces no length (Qt reads it and drops it) and that of
// a 401 or 407 (Qt keeps it, for the authentication challenge, and says nothing until it
// ends); only the callers' time-outs end those.
bool isErrorBodyTooLong(const QNetworkReply *reply, qint64 received, qint64 total);

// Qt's words for the failure of an error answer once it has ended ("Error transferring <url>
// - server replied: <reason>"), for a reply ended by the limit: its own errorString() then
// says only "Operation canceled".
QString statusFailureText(const QNetworkReply *reply);
