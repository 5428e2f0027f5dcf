#include "logobjectcheck.h"

#include <algorithm>
#include <cwctype>

namespace winsys {

namespace {

bool samePath(const std::wstring &a, const std::wstring &b, bool caseInsensitive)
{
    if (!caseInsensitive)
        return a == b;
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<std::wint_t>(x)) ==
                      std::towupper(static_cast<std::wint_t>(y));
           });
}

} // namespace

LogObjectVerdict checkLogObject(const LogObjectFacts &facts, const LogObjectRules &rules)
{
    // A link first: whatever it leads to, the answer is no, and what it leads to is no
    // business of ours.
    if (facts.link)
        return LogObjectVerdict::Link;
    if (facts.directory != rules.directory)
        return LogObjectVerdict::WrongKind;
    // A folder's link count says how many folders it holds on some systems; only a file's
    // count tells of hard links.
    if (!rules.directory && facts.nameCount != 1)
        return LogObjectVerdict::SeveralNames;
    if (facts.finalPath.empty() ||
        !samePath(facts.finalPath, rules.expectedPath, rules.caseInsensitivePaths))
        return LogObjectVerdict::Elsewhere;
    if (!rules.trustedOwners.empty() &&
        std::find(rules.trustedOwners.begin(), rules.trustedOwners.end(), facts.owner) ==
            rules.trustedOwners.end())
        return LogObjectVerdict::ForeignOwner;
    return LogObjectVerdict::Usable;
}

std::wstring describeLogObjectVerdict(LogObjectVerdict verdict, const std::wstring &path,
                                      const LogObjectFacts &facts)
{
    switch (verdict) {
    case LogObjectVerdict::Usable:
        break;
    case LogObjectVerdict::WrongKind:
        return facts.directory ? path + L" is a folder, not a file" : path + L" is not a folder";
    case LogObjectVerdict::Link:
        return path + L" is a link (a junction or symbolic link)";
    case LogObjectVerdict::SeveralNames:
        return path + L" has " + std::to_wstring(facts.nameCount) + L" names (a hard link)";
    case LogObjectVerdict::Elsewhere:
        return path + L" leads to " +
               (facts.finalPath.empty() ? L"an unknown place" : facts.finalPath);
    case LogObjectVerdict::ForeignOwner:
        return path + L" belongs to " + facts.owner + L", who is not trusted with the log";
    }
    return std::wstring();
}

} // namespace winsys
