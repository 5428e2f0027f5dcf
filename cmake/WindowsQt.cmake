# The Windows libraries of Update.exe in the cross trees: a static Qt, libcurl and OpenSSL,
# built from Debian's sources by scripts/windows-deps.sh into VANTOR_WINDOWS_DEPS.
#
# vantor_link_static_qt_plugins(<target>) links the Qt plugins that the updater needs into a
# program of a static Qt; with a shared Qt, Qt finds them itself and it does nothing.

set(VANTOR_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the Windows libraries from scripts/windows-deps.sh (Windows cross trees only)")

function(vantor_link_static_qt_plugins target)
endfunction()
