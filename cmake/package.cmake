# The Windows packages: a ZIP of the installed layout and an installer (NSIS) that puts the same
# files into Program Files. `cpack --preset windows` (scripts/package) makes both.

install(TARGETS halvarn-vpn RUNTIME DESTINATION .)
install(PROGRAMS ${HALVARN_CORE_DIR}/sing-box.exe DESTINATION .)
install(FILES ${HALVARN_RULESET_FILES} DESTINATION rulesets)

# Licences. The core's comes from the module it was built from (copied beside it by scripts/setup),
# the GPL's full text from base-files. The statically linked libraries' notices come from what the
# build used: RE2's and curl's from the Debian source packages scripts/build-deps built them from,
# nlohmann/json's and the mingw-w64 runtime's from the Debian packages scripts/setup installs for
# their headers and libraries.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/core-pin.env core_pin_lines REGEX "^CORE_[A-Z_]+=")
foreach(line ${core_pin_lines})
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ "${line}")
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
set(package_text_dir ${CMAKE_BINARY_DIR}/package-text)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/notice.txt.in ${package_text_dir}/Tessevo-NOTICE.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/core-source.txt.in ${package_text_dir}/sing-box-SOURCE.txt
               @ONLY NEWLINE_STYLE CRLF)
if(NOT EXISTS ${HALVARN_CORE_DIR}/LICENSE)
  message(WARNING "${HALVARN_CORE_DIR}/LICENSE is missing: run scripts/setup before packaging")
endif()
install(FILES ${package_text_dir}/Tessevo-NOTICE.txt ${package_text_dir}/sing-box-SOURCE.txt
        DESTINATION licenses)
install(FILES ${HALVARN_CORE_DIR}/LICENSE DESTINATION licenses RENAME sing-box-LICENSE.txt)
install(FILES /usr/share/common-licenses/GPL-3 DESTINATION licenses RENAME sing-box-GPL-3.0.txt)
foreach(notice re2=${HALVARN_DEPS_PREFIX}/share/licenses/re2/copyright
               curl=${HALVARN_DEPS_PREFIX}/share/licenses/curl/copyright
               json=/usr/share/doc/nlohmann-json3-dev/copyright
               mingw-w64=/usr/share/doc/mingw-w64-x86-64-dev/copyright)
  string(REPLACE "=" ";" notice "${notice}")
  list(GET notice 0 name)
  list(GET notice 1 file)
  if(NOT EXISTS ${file})
    message(WARNING "${file} is missing: run scripts/setup before packaging")
  endif()
  install(FILES ${file} DESTINATION licenses RENAME third-party-${name}.txt)
endforeach()

set(CPACK_PACKAGE_NAME "Tessevo")
set(CPACK_PACKAGE_VENDOR "HalvarnVPN")
set(CPACK_PACKAGE_VERSION ${HALVARN_CLIENT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessevo desktop VPN client")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tessevo")
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The client ships stripped: its symbols only help a debugger and make it nine times larger.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "ZIP;NSIS")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package/per-generator.cmake)
# Signing, when scripts/package is given a certificate: the staged executables here, the
# installer and the uninstaller in per-generator.cmake.
set(CPACK_HALVARN_SIGN_FILE ${PROJECT_SOURCE_DIR}/scripts/sign-file)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package/sign-staged.cmake)
# The installer's script is ours (cmake/package/NSIS.template.in): CPack's own one adds PATH
# editing, a components page and sixty languages that this client has no use for.
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/package)
set(CPACK_NSIS_PACKAGE_NAME "Tessevo")
set(CPACK_NSIS_DISPLAY_NAME "Tessevo")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Tessevo")
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/src/app/resources/icons/idle.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/src/app/resources/icons/idle.ico)
set(CPACK_NSIS_COMPRESSOR lzma)
include(CPack)
