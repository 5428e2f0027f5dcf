#pragma once

#include <QString>

class PublisherPin;
struct EntryDigest;

namespace winsys {
class HeldFile;
}

// What the check of the new Update.exe of a hand-over found. Reasons are English, for the log.
struct UpdaterVerdict
{
    enum Refusal
    {
        None,      // accepted: it may be started
        Digest,    // it is not the file the release's manifest lists for the updater
        Publisher, // its signature does not hold, or is not by the pinned publisher
    };
    Refusal refusal = None;
    QString reason;
    QString revocationNote; // a revocation check that could not be made, for the log
};

// Checks the new updater through its hold (see HeldFile), before it is started. It must be the
// very file the release lists for the updater (`listed`): its size and MD5, and its SHA-256
// where the entry has one, as a signed manifest's always does. So no other build takes its
// place after its download, not even an older one of the same publisher. Then, when `pin`
// names a publisher, its signature must be theirs.
UpdaterVerdict verifyNewUpdater(const winsys::HeldFile &updater, const EntryDigest &listed,
                                const PublisherPin &pin);
