# Read by CPack once per generator: the ZIP and the installer get names that tell them apart.
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-setup")
else()
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-win64")
endif()
# With a signing certificate, makensis signs the installer and the uninstaller it writes (the
# uninstaller while it writes the installer that carries it); cmake/package/sign-staged.cmake
# signs the client and the core.
if(CPACK_GENERATOR STREQUAL "NSIS" AND NOT "$ENV{HALVARN_SIGN_PKCS12}" STREQUAL "")
  set(CPACK_NSIS_HALVARN_SIGNING
      "!finalize '\"${CPACK_HALVARN_SIGN_FILE}\" \"%1\"'\n!uninstfinalize '\"${CPACK_HALVARN_SIGN_FILE}\" \"%1\"'")
else()
  set(CPACK_NSIS_HALVARN_SIGNING "")
endif()
