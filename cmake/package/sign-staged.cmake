# Run by CPack once the files of a package are staged and before it packs them: when a signing
# certificate is given (scripts/package sets HALVARN_SIGN_PKCS12), the staged client and core are
# signed, so that the ZIP and the installer carry signed copies. Stripping has happened by then.
if("$ENV{HALVARN_SIGN_PKCS12}" STREQUAL "")
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
if(NOT staged)
  message(FATAL_ERROR "no staged executable under ${CPACK_TEMPORARY_INSTALL_DIRECTORY} to sign")
endif()
foreach(exe ${staged})
  execute_process(COMMAND ${CPACK_HALVARN_SIGN_FILE} ${exe} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "signing ${exe} failed")
  endif()
endforeach()
