/*
 * Looks a Win32 error code up in a fixed table of English messages, so the answer does not depend
 * on the machine's language.
 */
#include "systemerror.h"

namespace winsys {

std::wstring systemErrorMessage(unsigned long code)
{
    // The messages of the codes this layer deals in, as an English Windows gives them;
    // nothing here produces other codes.
    struct Message
    {
        unsigned long code;
        const wchar_t *text;
    };
    // Texts stand here without their line break. The %1 of code 193 is plain text to this code and
    // is returned unfilled.
    static const Message kMessages[] = {
        {0, L"The operation completed successfully."},
        {2, L"The system cannot find the file specified."},
        {3, L"The system cannot find the path specified."},
        {5, L"Access is denied."},
        {8, L"Not enough memory resources are available to process this command."},
        {87, L"The parameter is incorrect."},
        {193, L"%1 is not a valid Win32 application."},
        {267, L"The directory name is invalid."},
        {1008, L"An attempt was made to reference a token that does not exist."},
        {1314, L"A required privilege is not held by the client."},
        {1812, L"The specified image file did not contain a resource section."},
        {1813, L"The specified resource type cannot be found in the image file."},
    };
    for (const Message &message : kMessages) {
        // The line break is added on the way out: code 5 gives "Access is denied." followed by CR
        // and LF.
        if (message.code == code)
            return std::wstring(message.text) + L"\r\n";
    }
    // A code outside the table, such as 6, ends here.
    return std::wstring();
}

} // namespace winsys
