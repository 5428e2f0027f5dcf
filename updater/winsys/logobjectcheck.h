#pragma once

#include <string>
#include <vector>

namespace winsys {

// The judgement of one folder or file on the way to a log that an elevated program writes:
// may it be used? The platforms gather the facts from an open handle (or descriptor) of the
// object, opened without following a link; the decision is made here, the same for both, so
// that it can be tried with facts that a test machine cannot produce (another user's object
// under Wine, say).

// What was seen of the object.
struct LogObjectFacts
{
    bool directory = false;
    // A junction or symbolic link (a reparse point), opened as itself.
    bool link = false;
    // Names the object has in the file system; more than one for a hard link.
    unsigned long nameCount = 1;
    // Where the system says the opened object lies.
    std::wstring finalPath;
    // Its owner: a SID in text form on Windows, a user id here.
    std::wstring owner;
};

// What the object must be.
struct LogObjectRules
{
    bool directory = false;
    // Where it must lie: the checked folder above it followed by its own name.
    std::wstring expectedPath;
    // Windows compares paths regardless of letter case.
    bool caseInsensitivePaths = false;
    // Empty: the owner is not checked (the folders above the log's own).
    std::vector<std::wstring> trustedOwners;
};

enum class LogObjectVerdict
{
    Usable,
    // A file where a folder belongs, or the other way round: an ordinary failure, as the
    // folder creation or the open would have met it.
    WrongKind,
    // A link: whoever made it chose where the log's writes would go.
    Link,
    // A file with more than one name: a hard link to a file somewhere else.
    SeveralNames,
    // The object is not where its path says, so something on the way led elsewhere.
    Elsewhere,
    // Someone other than the trusted owners could change it, or what it holds.
    ForeignOwner,
};

LogObjectVerdict checkLogObject(const LogObjectFacts &facts, const LogObjectRules &rules);

// An English sentence on why `path` cannot be used, for the program's diagnostics.
std::wstring describeLogObjectVerdict(LogObjectVerdict verdict, const std::wstring &path,
                                      const LogObjectFacts &facts);

} // namespace winsys
