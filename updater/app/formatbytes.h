#pragma once

#include <QString>
#include <QtGlobal>

// A byte count as short text with a binary unit: "0 B", "1023 B", "1.5 KB", "20.0 MB".
// Counts of 1024 TB and more stay in TB. Safe to call from any thread.
QString formatBytes(qint64 bytes);
