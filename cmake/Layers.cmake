# vantor_check_layers(LAYER <target>... [LAYER <target>...]...)
#
# The updater is built in layers, lowest first. A library may link the libraries of the layers
# below its own, and within its layer those named before it; a link upwards or sideways would
# let a low layer reach what was meant to sit on top of it, and static libraries linked both
# ways build without complaint. Direct links are checked, PRIVATE ones included; targets that
# are not built in this tree are left out, and links to targets named in no layer (Qt, OpenSSL,
# system libraries) are none of this check's business.
function(vantor_check_layers)
    set(rank 0)
    set(layer -1)
    set(known)
    foreach(arg IN LISTS ARGN)
        if(arg STREQUAL "LAYER")
            math(EXPR layer "${layer} + 1")
            continue()
        endif()
        if(layer LESS 0)
            message(FATAL_ERROR "vantor_check_layers: '${arg}' before the first LAYER")
        endif()
        if(TARGET ${arg})
            set(_layer_${arg} ${layer})
            set(_rank_${arg} ${rank})
            list(APPEND known ${arg})
            math(EXPR rank "${rank} + 1")
        endif()
    endforeach()

    set(violations)
    foreach(target IN LISTS known)
        get_target_property(direct ${target} LINK_LIBRARIES)
        get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
        set(links)
        foreach(item IN LISTS direct interface)
            # A static library's PRIVATE links reach its users as $<LINK_ONLY:...>.
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
            if(DEFINED _layer_${item} AND NOT item STREQUAL target)
                list(APPEND links ${item})
            endif()
        endforeach()
        list(REMOVE_DUPLICATES links)
        foreach(dependency IN LISTS links)
            if(_layer_${dependency} GREATER _layer_${target})
                list(APPEND violations "${target} links ${dependency}, a layer above it")
            elseif(_layer_${dependency} EQUAL _layer_${target}
                   AND _rank_${dependency} GREATER _rank_${target})
                list(APPEND violations
                     "${target} links ${dependency}, named after it in its own layer")
            endif()
        endforeach()
    endforeach()
    if(violations)
        list(JOIN violations "\n  " text)
        message(FATAL_ERROR "Updater layers linked against their order:\n  ${text}")
    endif()
endfunction()
