# The load configuration of the Windows programs (loadconfig.c: the loader takes their start-up
# imports from the system folder) and the post-link step that points the image at it
# (set-load-config.py). Included in every tree: the native one tests the step on small programs.
set(VANTOR_LOAD_CONFIG_SOURCE ${CMAKE_CURRENT_LIST_DIR}/loadconfig.c)
# Debian's python3 (scripts/setup.sh) before whatever else PATH offers: a per-user interpreter
# manager's wrapper takes seconds to start, and the step runs after every link.
find_program(VANTOR_PYTHON3 python3 HINTS /usr/bin REQUIRED
    DOC "Python 3 for the Windows programs' post-link step")
set(VANTOR_SET_LOAD_CONFIG_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/set-load-config.py)
set(VANTOR_SET_LOAD_CONFIG ${VANTOR_PYTHON3} ${VANTOR_SET_LOAD_CONFIG_SCRIPT})
