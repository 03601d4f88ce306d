# CPack runs this after staging the install: Debian ships manual pages
# compressed with gzip -9n (no name or time in the header, so builds repeat).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/tonecalc.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${page}")
  endif()
endforeach()
