# The module's version, defined once: the upstream part of the newest entry
# of debian/changelog ("0.9.0" of "libapache2-mod-quendra (0.9.0-1) ...").
# The module announces it in the server's version string.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog QUENDRA_CHANGELOG_HEAD
     LIMIT_COUNT 1 REGEX "^libapache2-mod-quendra \\(")
if(NOT QUENDRA_CHANGELOG_HEAD MATCHES "\\(([0-9][0-9A-Za-z.+~]*)-[^)]*\\)")
  message(FATAL_ERROR "no version in the first line of debian/changelog")
endif()
set(QUENDRA_VERSION ${CMAKE_MATCH_1})

# Where the module's data (the views' stylesheets, in css/) is installed:
# Debian's place for the package's data, for the package and `make install`
# alike (the Makefile reads it from here).
set(QUENDRA_DATA_DIR "/usr/share/libapache2-mod-quendra" CACHE PATH
    "Where the module's data (css/) is installed")

add_compile_definitions(QUENDRA_VERSION="${QUENDRA_VERSION}"
                        QUENDRA_DATA_DIR="${QUENDRA_DATA_DIR}")
