# SPDX-License-Identifier: BSD-2-Clause
# Runs when MIRVOS is installed (cmake --install, or cpack building the package), once the
# prefix is known: the manual pages name the documentation folder under that prefix, and the
# README speaks to someone who runs the installed programs rather than those of a build folder.
# Set before it runs: MIRVOS_SOURCE_DIR, MIRVOS_STAGING (a folder of the build tree),
# MIRVOS_MANUAL_PAGES and MIRVOS_CHANGELOG (paths below the source tree), MIRVOS_MANDIR and
# MIRVOS_DOCDIR (as GNUInstallDirs gives them, relative to the prefix unless absolute).
# The manual pages and the changelog are installed compressed as Debian installs them: gzip -9n,
# without a name or a time in the header, so the same text gives the same bytes.
foreach(name MANDIR DOCDIR)
  if(IS_ABSOLUTE "${MIRVOS_${name}}")
    set(${name} "${MIRVOS_${name}}")
  else()
    set(${name} "${CMAKE_INSTALL_PREFIX}/${MIRVOS_${name}}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${MIRVOS_STAGING}")

function(mirvos_gzip from to)
  execute_process(COMMAND gzip -9n --stdout "${from}" OUTPUT_FILE "${to}"
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# In a manual page a hyphen is written \-.
string(REPLACE "-" "\\-" page_docdir "${DOCDIR}/")
set(pages)
foreach(page IN LISTS MIRVOS_MANUAL_PAGES)
  file(READ "${MIRVOS_SOURCE_DIR}/${page}" text)
  string(REPLACE "/usr/share/doc/mirvos/" "${page_docdir}" text "${text}")
  get_filename_component(name "${page}" NAME)
  file(WRITE "${MIRVOS_STAGING}/${name}" "${text}")
  mirvos_gzip("${MIRVOS_STAGING}/${name}" "${MIRVOS_STAGING}/${name}.gz")
  list(APPEND pages "${MIRVOS_STAGING}/${name}.gz")
endforeach()
file(INSTALL DESTINATION "${MANDIR}/man1" TYPE FILE FILES ${pages})

file(READ "${MIRVOS_SOURCE_DIR}/README.md" text)
string(REGEX REPLACE "build/(mirvos(-sim|-tcmu)?)([^_a-z0-9.-])" "\\1\\3" text "${text}")
string(REGEX REPLACE "^(# [^\n]*\n)" "\\1
This copy of the README belongs to an installed MIRVOS: its commands run the installed programs
(`mirvos-sim`, `mirvos`, `mirvos-tcmu`); the steps that build them are for a copy of the source.
" text "${text}")
file(WRITE "${MIRVOS_STAGING}/README.md" "${text}")
file(INSTALL DESTINATION "${DOCDIR}" TYPE FILE FILES "${MIRVOS_STAGING}/README.md")

mirvos_gzip("${MIRVOS_SOURCE_DIR}/${MIRVOS_CHANGELOG}" "${MIRVOS_STAGING}/changelog.gz")
file(INSTALL DESTINATION "${DOCDIR}" TYPE FILE FILES "${MIRVOS_STAGING}/changelog.gz")
